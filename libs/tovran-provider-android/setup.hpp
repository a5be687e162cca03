#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-provider-android/needs.hpp"
#include "tovran-toolchain/context.hpp"

// Whether this machine can build and run an Android project, and what to install or configure if
// not. Reads files and probes SDK folders; starts no process.
namespace tovran::provider::android::setup {

struct SetupIssue {
  std::string code;  // "no_sdk", "sdk_dir", "missing_package", "no_emulator" or "licenses"
  std::string message;
  std::vector<std::string> packages;
  std::optional<std::filesystem::path> sdk_dir;

  bool operator==(const SetupIssue&) const = default;
};

enum class SdkSource { local_properties = 0, environment = 1, none = 2 };

struct SetupInput {
  std::filesystem::path install_to;
  std::optional<std::filesystem::path> detected_sdk;
  std::string project;
  std::function<std::optional<std::string>(const std::string&)> env;
};

struct SetupReport {
  std::optional<std::filesystem::path> sdk;
  SdkSource sdk_source = SdkSource::none;
  std::optional<std::filesystem::path> gradle_root;
  ProjectNeeds needs;
  std::filesystem::path install_to;
  std::vector<SetupIssue> issues;
};

SetupReport check_machine(const std::string& project, const std::optional<std::filesystem::path>& sdk,
                          const toolchain::ToolchainContext& context);
SetupReport check_setup(const SetupInput& input);
std::optional<std::filesystem::path> gradle_root(const std::filesystem::path& project);
std::optional<std::filesystem::path> local_sdk_dir(std::string_view text);
std::filesystem::path default_sdk(const toolchain::ToolchainContext& context);
bool has_package(const std::filesystem::path& sdk, const std::string& package);
std::string package_label(const std::string& package);

}  // namespace tovran::provider::android::setup

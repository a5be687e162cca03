#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-toolchain/provider.hpp"

// The Android SDK on this machine: where it is, its tools (adb, emulator, sdkmanager,
// avdmanager) and adb's version. Reads the environment, home and platform from the context only.
namespace tovran::provider::android {

class AndroidToolchainProvider final : public toolchain::ToolchainProvider {
 public:
  std::string id() const override { return "android"; }
  std::string name() const override { return "Android SDK"; }
  std::optional<toolchain::ToolchainInstallation> detect(const toolchain::ToolchainContext& context) const override;
  toolchain::ValidationResult validate(const toolchain::ToolchainInstallation& installation,
                                       const toolchain::ToolchainContext& context) const override;
  std::vector<toolchain::Capability> capabilities() const override;
};

// The per-host default SDK folders, in order; nothing is checked on disk.
std::vector<std::filesystem::path> well_known_sdk_paths(const toolchain::ToolchainContext& context);

// "cmdline-tools/latest/bin/<tool>", ".bat" added on Windows.
std::filesystem::path cmdline_tool(std::string_view tool, toolchain::Platform platform);

std::optional<std::string> parse_adb_version(std::string_view text);

// A regular file (links followed) with an execute bit.
bool is_executable(const std::filesystem::path& path);

}  // namespace tovran::provider::android

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-provider-apple/needs.hpp"
#include "tovran-provider-apple/parse.hpp"
#include "tovran-toolchain/context.hpp"

// Whether this Mac can build and run the Apple project in a folder, and what to do if not.
namespace tovran::provider::apple::setup {

struct DeviceType {
  std::string identifier;
  std::string name;
  std::string product_family;

  bool operator==(const DeviceType&) const = default;
};

struct Runtime {
  std::string identifier;
  std::string name;
  std::string version;
  std::vector<DeviceType> device_types;
  bool available = true;
  SimPlatform platform = SimPlatform::ios;

  bool operator==(const Runtime&) const = default;
};

// The facts the survey gathers; what is not surveyed keeps its default.
struct Machine {
  std::vector<std::filesystem::path> xcodes;
  std::vector<Runtime> runtimes;
  std::vector<std::string> simulator_runtimes;
  std::optional<std::string> developer_dir;
  bool license_accepted = false;
  bool first_launch_done = false;
};

struct NewSimulator {
  std::string name;
  std::string device_type;
  std::string runtime;

  bool operator==(const NewSimulator&) const = default;
};

struct SetupIssue {
  std::string code;
  std::string message;
  std::optional<std::string> command;  // shown to the user, never run
  std::optional<SimPlatform> download;
  std::optional<NewSimulator> simulator;

  bool operator==(const SetupIssue&) const = default;
};

struct SetupReport {
  std::vector<std::string> runtimes;  // names of the fitting runtimes, newest first
  std::vector<SetupIssue> issues;
  std::optional<ProjectNeeds> needs;
  std::optional<std::string> developer_dir;
  std::optional<std::string> deployment_target;
  std::optional<SimPlatform> platform;
};

SetupReport check_machine(const std::filesystem::path& root, const toolchain::ToolchainContext& context);
Machine read_machine(const ProjectNeeds& needs, const toolchain::ToolchainContext& context);
SetupReport check(const ProjectNeeds& needs, const Machine& machine);
std::vector<std::filesystem::path> xcodes_in(const std::filesystem::path& folder);

std::vector<Runtime> parse_runtimes(std::string_view text);
std::vector<std::string> parse_simulator_runtimes(std::string_view text);

// A path as one word for a POSIX shell: unchanged when it holds only characters no shell treats
// specially, else single-quoted.
std::string shell_word(std::string_view path);

}  // namespace tovran::provider::apple::setup

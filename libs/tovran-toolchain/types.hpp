#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovran-work/cancel.hpp"

namespace tovran::toolchain {

using Json = nlohmann::json;
using Metadata = std::map<std::string, Json>;

// The host system. Per-system choices (".exe" names, list separators, install folders) read it
// from a context rather than from the build, so every branch can be exercised on any machine.
enum class Platform : std::uint8_t { macos = 0, linux = 1, windows = 2 };

// The system this module was built for.
constexpr Platform live_platform() {
#if defined(__APPLE__)
  return Platform::macos;
#elif defined(_WIN32)
  return Platform::windows;
#else
  return Platform::linux;
#endif
}

// What a toolchain can do. Providers list these; nothing reads the lists yet.
enum class Capability : std::uint8_t {
  build = 0,
  run = 1,
  test = 2,
  debug = 3,
  install = 4,
  devices = 5,
  emulators = 6,
  profiling = 7,
};

enum class Severity : std::uint8_t { error = 0, warning = 1, info = 2 };
enum class TaskGroup : std::uint8_t { build = 0, test = 1, clean = 2, run = 3, other = 4 };
enum class RunTargetKind : std::uint8_t { device = 0, emulator = 1, simulator = 2, server = 3, process = 4, browser = 5 };
enum class RunTargetState : std::uint8_t { online = 0, offline = 1, booting = 2, unknown = 3 };
enum class ToolchainSource : std::uint8_t { environment = 0, path = 1, well_known = 2, user_configured = 3 };

const char* word(Severity v);
const char* word(TaskGroup v);
const char* word(RunTargetKind v);
const char* word(RunTargetState v);
const char* word(ToolchainSource v);

// One provider's verdict on one folder.
struct ProjectMatch {
  std::string provider_id;
  float confidence = 0;
  std::optional<std::string> name;
  std::vector<std::string> markers;
  Metadata metadata;

  static ProjectMatch make(std::string provider_id, float confidence);

  // Sets metadata[key] (replacing an earlier value) and hands the match back for chaining.
  ProjectMatch with_meta(const std::string& key, Json value) &&;
  ProjectMatch& with_meta(const std::string& key, Json value) &;

  bool operator==(const ProjectMatch&) const = default;
};

// A folder recognised as a project; matches are best first.
struct Project {
  std::string id;
  std::filesystem::path root_path;
  std::string name;
  std::vector<ProjectMatch> matches;

  bool operator==(const Project&) const = default;
};

struct BuildVariant {
  std::string id;
  std::string name;
  std::string provider_id;
  std::optional<std::string> module;
  std::optional<std::string> build_type;
  std::optional<std::string> flavor;
  std::optional<std::string> scheme;
  std::optional<std::string> configuration;
  bool runnable = false;
  Metadata metadata;

  bool operator==(const BuildVariant&) const = default;
};

struct Task {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string provider_id;
  TaskGroup group = TaskGroup::other;
  std::string command;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;
  std::vector<std::string> problem_matchers;
  bool from_project_content = false;

  bool operator==(const Task&) const = default;
};

struct RunTarget {
  std::string id;
  std::string name;
  std::string provider_id;
  RunTargetKind kind = RunTargetKind::device;
  RunTargetState state = RunTargetState::unknown;
  std::optional<std::string> description;
  Metadata metadata;

  bool operator==(const RunTarget&) const = default;
};

struct ToolchainInstallation {
  std::string toolchain_id;
  std::filesystem::path root_path;
  std::optional<std::string> version;
  std::map<std::string, std::filesystem::path> tools;
  ToolchainSource source = ToolchainSource::path;

  bool operator==(const ToolchainInstallation&) const = default;
};

// One finding of a toolchain check.
struct Problem {
  std::string message;
  std::optional<std::string> remedy;
  Severity severity = Severity::error;

  bool operator==(const Problem&) const = default;
};

struct ValidationResult {
  std::vector<Problem> problems;
  bool valid = true;

  // Sets `valid` from the problems: valid exactly when none is an error.
  static ValidationResult of(std::vector<Problem> problems);
};

struct DetectOptions {
  Cancel cancel;
  unsigned max_depth = 2;
  unsigned max_directories = 512;
  Platform host = live_platform();
};

}  // namespace tovran::toolchain

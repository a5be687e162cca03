#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovran-provider-apple/parse.hpp"

// What an Apple project asks of the machine, read from its own files as text: never a tool run,
// never a full grammar.
namespace tovran::provider::apple::setup {

struct Targets {
  // Lowest deployment target per platform, in the order the platforms were first recorded.
  std::vector<std::pair<SimPlatform, std::string>> deploy;
  std::set<SimPlatform> platforms;
  bool macos = false;

  void deploy_at_least(SimPlatform platform, const std::string& version);
  std::optional<std::string> target_of(SimPlatform platform) const;

  bool operator==(const Targets&) const = default;
};

struct ProjectNeeds {
  std::filesystem::path dir;  // the root, or its "ios" folder
  std::string container;
  Targets targets;
  bool xcode = false;

  bool operator==(const ProjectNeeds&) const = default;
};

std::optional<ProjectNeeds> project_needs(const std::filesystem::path& root);
std::vector<std::string> workspace_projects(std::string_view text);
void read_pbxproj(std::string_view text, Targets& targets);
void read_package(std::string_view text, Targets& targets);

// Whether dotted version `a` is lower than `b`; unreadable parts count as 0, "17" equals "17.0".
bool older(std::string_view a, std::string_view b);

// The platform the checks are about: iOS when built for, else (without macOS) the lowest listed.
std::optional<SimPlatform> chosen_platform(const ProjectNeeds& needs);

}  // namespace tovran::provider::apple::setup

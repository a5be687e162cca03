#include "tovran-provider-apple/apple.hpp"

#include "tovran-provider-apple/parse.hpp"
#include "tovran-provider-apple/tools.hpp"

namespace tovran::provider::apple {

using namespace tovran::toolchain;

std::optional<ProjectMatch> AppleProjectProvider::detect(const DetectContext& context) const {
  const FileSystemProbe& probe = context.probe;
  std::vector<std::string> workspaces, projects;
  for (const DirEntry& e : probe.list_root()) {
    if (e.name.ends_with(".xcworkspace")) workspaces.push_back(e.name);
    else if (e.name.ends_with(".xcodeproj")) projects.push_back(e.name);
  }
  const bool package = probe.exists("Package.swift");
  if (workspaces.empty() && projects.empty() && !package) return std::nullopt;

  auto match = ProjectMatch::make("apple", 1.0f);
  match.markers.insert(match.markers.end(), workspaces.begin(), workspaces.end());
  match.markers.insert(match.markers.end(), projects.begin(), projects.end());
  if (package) match.markers.push_back("Package.swift");

  std::string container, kind;
  if (!workspaces.empty()) container = workspaces.front(), kind = "workspace";
  else if (!projects.empty()) container = projects.front(), kind = "project";
  else container = "Package.swift", kind = "swiftpm";
  if (kind != "swiftpm") match.name = std::filesystem::path(container).stem().string();

  match.with_meta("workspaces", workspaces)
      .with_meta("projects", projects)
      .with_meta("hasSwiftPackage", package)
      .with_meta("container", container)
      .with_meta("containerKind", kind);
  return match;
}

std::optional<ToolchainInstallation> AppleToolchainProvider::detect(const ToolchainContext& context) const {
  auto select = tool_path(Tool::xcode_select, context);
  if (!select) return std::nullopt;
  auto developer = context.try_exec(*select, {"-p"});
  if (!developer || developer->empty()) return std::nullopt;
  std::optional<std::string> version;
  if (auto build = tool_path(Tool::xcodebuild, context))
    if (auto printed = context.try_exec(*build, {"-version"})) version = parse_xcode_version(*printed);
  ToolchainInstallation out;
  out.toolchain_id = "apple";
  out.root_path = *developer;
  out.version = version;
  out.tools = {{"swift", "/usr/bin/swift"},
               {"xcode-select", "/usr/bin/xcode-select"},
               {"xcodebuild", "/usr/bin/xcodebuild"},
               {"xcrun", "/usr/bin/xcrun"}};
  out.source = ToolchainSource::well_known;
  return out;
}

ValidationResult AppleToolchainProvider::validate(const ToolchainInstallation& installation,
                                                  const ToolchainContext& context) const {
  std::vector<Problem> problems;
  if (installation.root_path.native().find(".app/Contents/Developer") == std::string::npos)
    problems.push_back({"Only the Command Line Tools are selected, so simulators are unavailable.",
                        "Install Xcode, then run: sudo xcode-select -s /Applications/Xcode.app", Severity::warning});
  const auto first_launch = run_tool(Tool::xcodebuild, {"-checkFirstLaunchStatus"}, std::chrono::seconds(30), context);
  if (!first_launch.killed && !succeeded(first_launch))
    problems.push_back({"Xcode requires first-launch setup before builds can run.", "Run: sudo xcodebuild -runFirstLaunch",
                        Severity::error});
  return ValidationResult::of(std::move(problems));
}

std::vector<Capability> AppleToolchainProvider::capabilities() const {
  return {Capability::build, Capability::run,       Capability::test,     Capability::debug,
          Capability::install, Capability::emulators, Capability::profiling};
}

}  // namespace tovran::provider::apple

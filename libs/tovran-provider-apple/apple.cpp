#include "tovran-provider-apple/apple.hpp"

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

}  // namespace tovran::provider::apple

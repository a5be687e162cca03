#include "tovran-provider-generic/generic.hpp"

namespace tovran::provider::generic {

using namespace tovran::toolchain;

std::optional<ProjectMatch> GenericProjectProvider::detect(const DetectContext& context) const {
  const FileSystemProbe& probe = context.probe;
  if (probe.list_root().empty()) return std::nullopt;
  auto match = ProjectMatch::make("generic", 0.1f);
  const bool git = probe.is_directory(".git");
  if (git) match.markers.push_back(".git");
  for (const char* file : {"Makefile", "CMakeLists.txt", "Dockerfile", "justfile"})
    if (probe.exists(file)) match.markers.push_back(file);
  match.with_meta("isGitRepository", git);
  return match;
}

}  // namespace tovran::provider::generic

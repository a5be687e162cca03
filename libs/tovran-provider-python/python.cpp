#include "tovran-provider-python/python.hpp"

#include <algorithm>
#include <utility>

#include "tovran-toolchain/manifest.hpp"

namespace tovran::provider::python {

using namespace tovran::toolchain;

std::optional<ProjectMatch> PythonProjectProvider::detect(const DetectContext& context) const {
  static constexpr std::pair<const char*, float> MARKERS[] = {
      {"pyproject.toml", 1.0f}, {"Pipfile", 1.0f},        {"setup.py", 0.8f},
      {"setup.cfg", 0.8f},      {"environment.yml", 0.8f}, {"requirements.txt", 0.4f},
  };
  const FileSystemProbe& probe = context.probe;
  std::vector<std::string> markers;
  float confidence = 0;
  for (const auto& [file, weight] : MARKERS) {
    if (!probe.exists(file)) continue;
    markers.push_back(file);
    confidence = std::max(confidence, weight);
  }
  if (markers.empty()) return std::nullopt;
  auto match = ProjectMatch::make("python", confidence);
  match.markers = std::move(markers);
  if (auto pyproject = probe.read_file("pyproject.toml")) {
    match.name = manifest::toml_string(*pyproject, "project", "name");
    if (!match.name) match.name = manifest::toml_string(*pyproject, "tool.poetry", "name");
  }
  return match;
}

}  // namespace tovran::provider::python

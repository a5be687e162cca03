#include "tovran-provider-go/go.hpp"

#include "tovran-toolchain/manifest.hpp"

namespace tovran::provider::go {

using namespace tovran::toolchain;

std::optional<ProjectMatch> GoProjectProvider::detect(const DetectContext& context) const {
  const FileSystemProbe& probe = context.probe;
  if (!probe.exists("go.mod")) return std::nullopt;
  auto match = ProjectMatch::make("go", 1.0f);
  match.markers.push_back("go.mod");
  if (probe.exists("go.sum")) match.markers.push_back("go.sum");
  const std::string text = probe.read_file("go.mod").value_or("");
  if (auto module_path = manifest::leading_word(text, "module")) {
    const std::string last = module_path->substr(module_path->rfind('/') == std::string::npos ? 0 : module_path->rfind('/') + 1);
    if (!last.empty()) match.name = last;
    match.with_meta("modulePath", *module_path);
  }
  if (auto version = manifest::leading_word(text, "go")) match.with_meta("goVersion", *version);
  return match;
}

}  // namespace tovran::provider::go

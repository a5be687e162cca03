#include "tovran-provider-flutter/flutter.hpp"

#include "tovran-toolchain/manifest.hpp"
#include "tovran-work/text.hpp"

namespace tovran::provider::flutter {

bool is_flutter_pubspec(std::string_view text_) {
  std::string_view rest = text_;
  while (!rest.empty()) {
    auto cut = rest.find('\n');
    if (text::trim(rest.substr(0, cut)) == "sdk: flutter") return true;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return manifest::yaml_has_top_level_key(text_, "flutter");
}

std::optional<ProjectMatch> FlutterProjectProvider::detect(const DetectContext& context) const {
  const FileSystemProbe& probe = context.probe;
  auto pubspec = probe.read_file("pubspec.yaml");
  if (!pubspec) return std::nullopt;
  auto match = ProjectMatch::make("flutter", 1.0f);
  match.markers.push_back("pubspec.yaml");
  if (probe.exists("pubspec.lock")) match.markers.push_back("pubspec.lock");
  std::vector<std::string> platforms;
  for (const char* folder : {"android", "ios", "web", "macos", "windows", "linux"})
    if (probe.is_directory(folder)) platforms.push_back(folder);
  match.with_meta("flavour", is_flutter_pubspec(*pubspec) ? "flutter" : "dart").with_meta("platforms", std::move(platforms));
  match.name = manifest::yaml_top_level(*pubspec, "name");
  return match;
}

}  // namespace tovran::provider::flutter

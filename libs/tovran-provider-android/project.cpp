#include "tovran-provider-android/project.hpp"

#include "tovran-provider-android/gradle_text.hpp"

namespace tovran::provider::android {

using namespace tovran::toolchain;

namespace {

constexpr std::size_t MAX_MANIFEST_FOLDERS = 24;

bool mentions_android(const std::string& text) {
  for (const char* id : {"com.android.application", "com.android.library", "com.android.tools.build"})
    if (text.find(id) != std::string::npos) return true;
  return false;
}

std::optional<std::string> evidence_of(const FileSystemProbe& probe) {
  for (const char* file : {"build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts"}) {
    auto text = probe.read_file(file);
    if (text && mentions_android(*text)) return file;
  }
  if (auto catalog = probe.read_file("gradle/libs.versions.toml"); catalog && mentions_android(*catalog))
    return "gradle/libs.versions.toml";
  std::size_t tried = 0;
  for (const auto& entry : probe.list_root()) {
    if (!entry.is_dir || entry.name.starts_with('.')) continue;
    if (tried++ == MAX_MANIFEST_FOLDERS) break;
    std::string manifest = entry.name + "/src/main/AndroidManifest.xml";
    if (probe.exists(manifest)) return manifest;
  }
  return std::nullopt;
}

// rootProject.name = "Shop" (either quote); an unquoted value names nothing.
std::optional<std::string> root_project_name(const std::string& settings) {
  using namespace gradle::detail;
  std::optional<std::string> found;
  for_each_line(settings, [&](std::string_view raw) {
    if (found) return;
    std::string_view line = text::trim(raw);
    constexpr std::string_view KEY = "rootProject.name";
    if (!line.starts_with(KEY)) return;
    std::size_t j = skip_ws(line, KEY.size());
    if (j >= line.size() || line[j] != '=') return;
    j = skip_ws(line, j + 1);
    if (j >= line.size() || !is_quote(line[j])) return;
    const std::string_view value = line.substr(j + 1);
    std::string name(value.substr(0, value.find(line[j])));
    if (!name.empty()) found = std::move(name);
  });
  return found;
}

}  // namespace

std::optional<ProjectMatch> AndroidProjectProvider::detect(const DetectContext& context) const {
  const FileSystemProbe& probe = context.probe;
  std::vector<std::string> markers;
  for (const char* file : {"settings.gradle", "settings.gradle.kts", "build.gradle", "build.gradle.kts", "gradlew"})
    if (probe.exists(file)) markers.push_back(file);
  if (markers.empty()) return std::nullopt;
  auto evidence = evidence_of(probe);
  if (!evidence) return std::nullopt;
  if (!gradle::detail::contains(markers, *evidence)) markers.push_back(*evidence);

  auto match = ProjectMatch::make("android", 1.0f);
  for (const char* file : {"settings.gradle", "settings.gradle.kts"}) {
    if (auto text = probe.read_file(file))
      if ((match.name = root_project_name(*text))) break;
  }
  match.markers = std::move(markers);
  match.with_meta("hasGradleWrapper", probe.exists("gradlew"));
  match.with_meta("evidence", *evidence);
  return match;
}

}  // namespace tovran::provider::android

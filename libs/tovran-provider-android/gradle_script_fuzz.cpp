// Any text through every reader of the script layer: nothing may crash or hang, and what comes
// out must hold the readers' own promises.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovran-provider-android/gradle.hpp"

using namespace tovran::provider::android::gradle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string clean = strip_gradle_comments(text);
  if (clean.size() > text.size()) std::abort();
  // Removing comments twice changes nothing more only when no string was left open; at least the
  // result never grows.
  if (strip_gradle_comments(clean).size() > clean.size()) std::abort();

  for (std::string_view name : {"android", "buildTypes", "productFlavors", "plugins"}) {
    if (auto span = block_span(clean, name)) {
      if (span->first >= span->second || span->second >= clean.size()) std::abort();
      if (clean[span->first] != '{' || clean[span->second] != '}') std::abort();
    }
    for (const auto& body : gradle_blocks_named(clean, name))
      for (const auto& block : gradle_blocks(body))
        if (block.name.empty()) std::abort();
  }
  for (const auto& v : quoted_values(clean))
    if (v.empty() || v.find('\n') != std::string::npos) std::abort();
  // A value read after its key, on its line or the next, is one quoted run of the text.
  if (auto id = quoted_after(clean, "applicationId"))
    if (id->empty() || id->find('\n') != std::string::npos || clean.find(*id) == std::string::npos) std::abort();
  (void)identifier_values(clean);
  for (const auto& piece : split_arguments(clean))
    if (piece.empty()) std::abort();
  for (const auto& [key, id] : parse_version_catalog_plugins(text))
    if (key.empty() || id.empty() || key.find_first_of("-_") != std::string::npos) std::abort();
  for (const auto& path : parse_settings_includes(text))
    if (path.size() < 2 || path[0] != ':') std::abort();
  for (const auto& [path, dir] : parse_settings_project_dirs(text))
    if (path.empty() || path[0] != ':' || dir.empty()) std::abort();
  for (const auto& script : parse_applied_script_paths(clean))
    if (script.path.empty() || script.path.find('$') != std::string::npos) std::abort();
  (void)module_directory(text);
  return 0;
}

// Any text as a version catalog, read for plugin aliases and for version values.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-provider-android/gradle.hpp"
#include "tovran-provider-android/needs.hpp"

using namespace tovran::provider::android;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, id] : gradle::parse_version_catalog_plugins(text)) {
    if (key.empty() || id.empty()) std::abort();
    if (key.find_first_of("-_") != std::string::npos) std::abort();
  }
  setup::KnownValues known;
  known.add_catalog(text);
  // Whatever a catalog holds, a resolved compile SDK is digits with at most one minor part.
  if (auto level = setup::resolve("libs.versions.compileSdk.get().toInt()", known, setup::api_level)) {
    if (level->empty() || level->front() == '.' || level->back() == '.') std::abort();
    for (char c : *level)
      if (!(c == '.' || (c >= '0' && c <= '9'))) std::abort();
  }
  return 0;
}

// Any text as a build script for the needs reader, with the same text also taken as properties:
// no crash, no hang, and only well-formed levels and versions come out.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-provider-android/needs.hpp"

using namespace tovran::provider::android::setup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  KnownValues known;
  known.add_assignments(text);
  known.add_catalog(text);
  ProjectNeeds needs;
  read_needs(text, known, needs);
  for (const auto& level : needs.compile_sdks) {
    if (level.empty() || level.front() == '.' || level.back() == '.') std::abort();
    for (char c : level)
      if (!(c == '.' || (c >= '0' && c <= '9'))) std::abort();
  }
  for (const auto* versions : {&needs.build_tools, &needs.ndk})
    for (const auto& v : *versions)
      if (v.empty() || v.front() < '0' || v.front() > '9') std::abort();
  // Unread declarations are whole-word occurrences of a key, so there cannot be more than bytes.
  if (needs.unread_compile_sdks > size) std::abort();
  return 0;
}

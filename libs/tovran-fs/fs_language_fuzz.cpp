// The language and media tables on any file name: every path gets a language id, extensions come
// out in lower case and without a dot, and a known media kind has its MIME type.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tovran-fs/language.hpp"

using namespace tovran::fs::language;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path path(text);
  if (language_for(path).empty()) std::abort();
  if (const auto ext = extension(path)) {
    for (char c : *ext) {
      if ((c >= 'A' && c <= 'Z') || c == '/' || c == '.') std::abort();
    }
  }
  if (const auto media = media_for(path)) {
    if (media->second.empty() || kind_name(media->first).empty()) std::abort();
    if (!extension(path)) std::abort();
  }
  return 0;
}

// Queries as the host sends them, through the word rewrite, the line-feed check and the engine.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovran-search/pattern.hpp"
#include "tovran-search/text_search.hpp"
#include "tovran-search/words.hpp"

using namespace tovran::search;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string rewritten = with_unicode_words(input);
  // The rewrite only ever replaces word escapes: text without a backslash, "[" or "(" is unchanged.
  if (input.find_first_of("\\[(") == std::string_view::npos && rewritten != input) std::abort();
  if (input.find('\n') == std::string_view::npos && rewritten.find('\n') != std::string::npos) std::abort();

  TextSearchOptions options;
  options.query = std::string(input);
  options.regex = data[0] & 1;
  options.whole_word = data[0] & 2;
  auto compiled = Pattern::compile(build_pattern(options), data[0] & 4);
  auto* pattern = std::get_if<Pattern>(&compiled);
  if (!pattern) return 0;
  Matcher matcher(*pattern);
  for (std::string_view text : {std::string_view("nai\u0308ve foo_bar 12 \u0915\u093f"), std::string_view("")}) {
    for (std::size_t offset = 0; offset <= text.size();) {
      const auto span = matcher.find(text, offset);
      if (!span) break;
      if (span->start < offset || span->end < span->start || span->end > text.size()) std::abort();
      offset = span->end > span->start ? span->end : text.size() + 1;
    }
  }
  return 0;
}

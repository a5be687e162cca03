// URL patterns of the rules (wildcards and regular expressions) against any URL: compiling gives
// a matcher or an error text, and a wildcard pattern without wildcards matches its own URL (the
// pattern's text trimmed, as compiling trims it).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovran-proxy/rule_set.hpp"
#include "tovran-work/text.hpp"

using namespace tovran::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool regex = data[0] & 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The pattern, a line feed, then the URL.
  const std::size_t nl = bytes.find('\n');
  const std::string_view pattern = bytes.substr(0, nl);
  const std::string_view url = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);

  const auto compiled = UrlPattern::compile(pattern, regex);
  if (!compiled) {
    if (compiled.error().empty()) std::abort();
    return 0;
  }
  compiled->matches(url);
  if (!regex && pattern.find('*') == std::string_view::npos && pattern.find('?') == std::string_view::npos &&
      !compiled->matches(tovran::text::trim(pattern))) {
    std::abort();
  }
  return 0;
}

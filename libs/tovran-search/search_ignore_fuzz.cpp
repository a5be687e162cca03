// Ignore files of a repository (any text) against any path: parsing and matching never fail, and
// a second evaluation of the same file and path gives the same verdict.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tovran-search/ignore.hpp"

using namespace tovran::search::ignore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool is_dir = data[0] & 1;
  FuzzedDataProvider input(data + 1, size - 1);
  const std::string relative = input.ConsumeRandomLengthString(256);
  const std::string content = input.ConsumeRemainingBytesAsString();
  const std::string name = relative.substr(relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/') + 1);

  const auto rules = RuleSet::parse(content);
  const Verdict first = rules->match(relative, name, is_dir);
  if (RuleSet::parse(content)->match(relative, name, is_dir) != first) std::abort();
  if (rules->match(relative, name, is_dir) != first) std::abort();
  // Each line of the file is also a pattern of its own against the path.
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string_view line(content.data() + start, end - start);
    if (wildmatch(line, relative) != wildmatch(line, relative)) std::abort();
    start = end + 1;
  }
  return 0;
}

// git show --raw --numstat output: raw lines, then counts ("-" for binary files) with paths.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-git/json.hpp"
#include "tovran-git/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto files = tovran::git::parse_numstat(output);
  // Each file takes at least one field, and fields end at a NUL or a line feed.
  std::size_t fields = 1;
  for (char c : output) fields += c == '\0' || c == '\n';
  if (files.size() > fields) std::abort();
  for (const auto& file : files) tovran::git::Json json = file;
  return 0;
}

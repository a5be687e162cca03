// git show --raw --numstat output: raw lines, then counts ("-" for binary files) with paths.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-git/json.hpp"
#include "tovran-git/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto files = tovran::git::parse_numstat(output);
  if (files.size() > tovran::git::split_lines(output).size()) std::abort();
  for (const auto& file : files) tovran::git::Json json = file;
  return 0;
}

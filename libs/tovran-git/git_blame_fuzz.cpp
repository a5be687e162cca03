// git blame --porcelain output: header lines, then the blamed line itself, which is file content.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-git/json.hpp"
#include "tovran-git/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto lines = tovran::git::parse_blame(output);
  // Every blamed line has its own content line in the output.
  if (lines.size() > tovran::git::split_lines(output).size()) std::abort();
  for (const auto& line : lines) tovran::git::Json json = line;
  return 0;
}

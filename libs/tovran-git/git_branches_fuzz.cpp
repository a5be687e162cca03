// git for-each-ref output with five tab-separated fields, and the tracking texts inside it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-git/json.hpp"
#include "tovran-git/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto branches = tovran::git::parse_branches(output);
  if (branches.size() > tovran::git::split_lines(output).size()) std::abort();
  for (const auto& branch : branches) tovran::git::Json json = branch;
  tovran::git::tracking_count(output, "ahead");
  // A number read back prints as the digits it was read from.
  if (const auto number = tovran::git::read_u64(output)) {
    std::string_view digits = output;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(*number) != digits) std::abort();
  }
  return 0;
}

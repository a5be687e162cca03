// git stash list output ("stash@{N}<tab>message"), messages chosen by whoever stashed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-git/json.hpp"
#include "tovran-git/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto entries = tovran::git::parse_stash_list(output);
  if (entries.size() > tovran::git::split_lines(output).size()) std::abort();
  for (const auto& entry : entries) tovran::git::Json json = entry;
  return 0;
}

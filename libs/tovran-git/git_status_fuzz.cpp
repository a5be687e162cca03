// git status output (porcelain, NUL-separated) from a repository that may hold any file names.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-git/json.hpp"
#include "tovran-git/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto status = tovran::git::parse_status(output, "/repo");
  // Each NUL-separated record gives at most one staged and one unstaged change.
  std::size_t records = 1;
  for (char c : output) records += c == '\0';
  if (status.staged.size() + status.unstaged.size() + status.conflicted.size() > 2 * records) std::abort();
  for (const auto& list : {status.staged, status.unstaged, status.conflicted}) {
    for (const auto& change : list) {
      if (change.path.find('\0') != std::string::npos) std::abort();
    }
  }
  tovran::git::Json json = status;
  return 0;
}

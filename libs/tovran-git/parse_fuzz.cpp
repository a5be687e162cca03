// Git's output parsers over arbitrary bytes: none may crash, and what they give must hold together.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovran-git/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace tovran::git;

  (void)parse_status(input, "/repo");
  (void)parse_branches(input);
  (void)parse_stash_list(input);
  (void)parse_blame(input);
  for (const auto& worktree : parse_worktrees(input)) {
    if (!input.empty() && worktree.path.native().size() > size) std::abort();
  }
  // A commit record with bad bytes is mended first: each becomes a three-byte replacement.
  for (const auto& commit : parse_log(input)) {
    if (commit.hash.size() > 3 * size) std::abort();
  }
  // Every path of a detail comes from the input: a plain one is a piece of it, a rename names both.
  for (const auto& file : parse_numstat(input)) {
    if (file.path.size() > size + 8) std::abort();
  }
  // Split the input in two for a rename: both names must be readable back from the text.
  const auto half = input.size() / 2;
  const std::string from(input.substr(0, half));
  const std::string to(input.substr(half));
  const std::string shown = rename_text(from, to);
  if (shown.find(" => ") == std::string::npos) std::abort();
  if (shown.size() > from.size() + to.size() + 6) std::abort();
  return 0;
}

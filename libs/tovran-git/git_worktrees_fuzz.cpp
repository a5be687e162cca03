// git worktree list --porcelain -z output, with paths and lock reasons anyone could have written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-git/json.hpp"
#include "tovran-git/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto worktrees = tovran::git::parse_worktrees(output);
  // Every worktree starts at a "worktree " field, after a NUL, a line feed or at the start.
  std::size_t blocks = 0;
  for (std::size_t at = output.find("worktree"); at != std::string_view::npos; at = output.find("worktree", at + 1))
    blocks += at == 0 || output[at - 1] == '\0' || output[at - 1] == '\n';
  if (worktrees.size() > blocks) std::abort();
  for (const auto& worktree : worktrees) tovran::git::Json json = worktree;
  return 0;
}

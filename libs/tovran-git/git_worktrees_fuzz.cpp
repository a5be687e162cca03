// git worktree list --porcelain output, with paths and lock reasons anyone could have written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-git/json.hpp"
#include "tovran-git/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto worktrees = tovran::git::parse_worktrees(output);
  std::size_t blocks = 0;
  for (auto line : tovran::git::split_lines(output)) blocks += line.starts_with("worktree");
  if (worktrees.size() > blocks) std::abort();
  for (const auto& worktree : worktrees) tovran::git::Json json = worktree;
  return 0;
}

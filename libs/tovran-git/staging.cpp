#include <sys/stat.h>

#include <system_error>

#include "tovran-git/git.hpp"
#include "tovran-git/parse.hpp"

namespace tovran::git {

GitOutcome Git::stage(const std::vector<std::string>& paths) const { return run_with_paths({"add", "--"}, paths); }

GitOutcome Git::unstage(const std::vector<std::string>& paths) const {
  return run_with_paths({"restore", "--staged", "--"}, paths);
}

GitOutcome Git::discard(const std::vector<std::string>& paths) const {
  return run_with_paths({"restore", "--worktree", "--"}, paths);
}

GitOutcome Git::rollback(const std::vector<std::string>& paths) const {
  return run_with_paths({"restore", "--source=HEAD", "--staged", "--worktree", "--"}, paths);
}

GitOutcome Git::apply_patch(const std::string& patch, bool reverse, bool cached) const {
  std::vector<std::string> args{"apply", "--whitespace=nowarn"};
  if (cached) args.push_back("--cached");
  if (reverse) args.push_back("--reverse");
  args.push_back("-");
  auto result = exec_with_input(args, patch);
  if (succeeded(result)) return GitOutcome::success();
  return GitOutcome::failure(trimmed(result.stderr_text));
}

GitOutcome Git::stage_content(const std::string& path, const std::string& content,
                              const std::optional<std::string>& expected) const {
  auto listed = exec_paths({"ls-files", "--stage", "--", path});
  if (!succeeded(listed)) return GitOutcome::failure(trimmed(listed.stderr_text));
  std::vector<std::string_view> entries;
  for (std::string_view line : split_lines(listed.stdout_text)) {
    if (!line.empty()) entries.push_back(line);
  }
  if (entries.size() >= 2) return GitOutcome::failure("This file has a merge conflict. Resolve it first.");

  std::string mode = "100644";
  std::optional<Contents> staged;
  if (entries.size() == 1) {
    const std::string_view line = entries.front();
    const auto start = line.find_first_not_of(" \t");
    if (start != std::string_view::npos) {
      const auto end = line.find_first_of(" \t", start);
      mode = std::string(line.substr(start, end - start));
    }
    // A staged version that cannot be read would pass for none staged, and the entry would be
    // overwritten: a submodule's commit would become a blob under the submodule's mode.
    if (mode == "160000") return GitOutcome::failure("This is a submodule, not a file: stage it as a whole.");
    staged = show_file("", path);
    if (!staged) return GitOutcome::failure("The staged version of this file could not be read.");
  } else {
    struct stat info {};
    if (::stat((root_ / path).c_str(), &info) == 0 && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
      mode = "100755";
    }
  }
  // Compared as bytes. A staged version past the output cap was never shown whole, so no text the
  // caller holds can be it.
  if (staged && staged->too_large) {
    return GitOutcome::failure("The staged version of this file is larger than 8 MiB, more than can be compared. "
                               "Stage the whole file instead.");
  }
  const bool same = staged ? expected && staged->bytes == *expected : !expected;
  if (!same) return GitOutcome::failure("The staged version of this file changed. Look at the diff again.");

  // The blob must hold exactly the host's bytes: no newline is added to content that lacks one,
  // and no end-of-line conversion or clean filter rewrites it.
  auto hashed = exec_with_input({"hash-object", "-w", "--stdin", "--no-filters"}, content, true);
  if (!succeeded(hashed)) return GitOutcome::failure(trimmed(hashed.stderr_text));
  return run({"update-index", "--add", "--cacheinfo", mode + "," + trimmed(hashed.stdout_text) + "," + path});
}

}  // namespace tovran::git

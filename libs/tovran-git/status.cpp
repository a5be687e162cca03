#include <system_error>

#include "tovran-git/git.hpp"
#include "tovran-git/parse.hpp"
#include "tovran-work/text.hpp"

namespace tovran::git {

std::optional<Status> Git::read_status(bool every_submodule_change) const {
  // Paths are kept as the bytes git printed; the branch header is text.
  std::vector<std::string> args{"-c", "status.relativePaths=false", "status", "--porcelain=v1", "-z", "--branch",
                                "--untracked-files=all", "--ahead-behind"};
  if (every_submodule_change) args.push_back("--ignore-submodules=none");
  const auto raw = exec_raw(args);
  if (!raw) return std::nullopt;
  Status status = parse_status(*raw, root_);
  status.branch = text::lossy_utf8(status.branch);
  if (status.upstream) status.upstream = text::lossy_utf8(*status.upstream);
  status.operation = current_operation();
  return status;
}

Status Git::status() const { return read_status().value_or(Status{}); }

std::optional<Summary> Git::try_summary(bool every_submodule_change) const {
  auto status = read_status(every_submodule_change);
  if (!status) return std::nullopt;
  Summary summary;
  summary.branch = status->branch;
  summary.detached = status->detached;
  summary.upstream = status->upstream;
  summary.ahead = status->ahead;
  summary.behind = status->behind;
  summary.changed = static_cast<uint32_t>(status->staged.size() + status->unstaged.size() + status->conflicted.size());
  summary.conflicted = static_cast<uint32_t>(status->conflicted.size());
  summary.operation = status->operation;
  return summary;
}

std::optional<Operation> Git::current_operation() const {
  const auto folder = git_dir();
  if (!folder) return std::nullopt;
  auto present = [&](const char* marker) { return metadata_readable(*folder / marker); };
  if (present("MERGE_HEAD")) return Operation::merge;
  if (present("rebase-merge") || present("rebase-apply")) return Operation::rebase;
  if (present("CHERRY_PICK_HEAD")) return Operation::cherry_pick;
  if (present("REVERT_HEAD")) return Operation::revert;
  return std::nullopt;
}

GitOutcome Git::abort_operation() const {
  const auto operation = current_operation();
  if (!operation) return GitOutcome::failure("Nothing to abort.");
  switch (*operation) {
    case Operation::merge: return run({"merge", "--abort"});
    case Operation::rebase: return run({"rebase", "--abort"});
    case Operation::cherry_pick: return run({"cherry-pick", "--abort"});
    case Operation::revert: break;
  }
  return run({"revert", "--abort"});
}

GitOutcome Git::continue_operation() const {
  const auto operation = current_operation();
  if (!operation) return GitOutcome::failure("Nothing to continue.");
  switch (*operation) {
    case Operation::merge: return run({"commit", "--no-edit"});
    case Operation::rebase: return run({"rebase", "--continue"});
    case Operation::cherry_pick: return run({"cherry-pick", "--continue"});
    case Operation::revert: break;
  }
  return run({"revert", "--continue"});
}

GitOutcome Git::merge_abort() const { return run({"merge", "--abort"}); }
GitOutcome Git::rebase_skip() const { return run({"rebase", "--skip"}); }
GitOutcome Git::rebase_abort() const { return run({"rebase", "--abort"}); }
GitOutcome Git::rebase_continue() const { return run({"rebase", "--continue"}); }

}  // namespace tovran::git

#pragma once

// The handle of one repository and every operation on it. Each operation starts `git` children,
// waits for them and keeps nothing, so one handle may serve several threads at once. Reads never
// fail (they give empty forms); writes give a GitOutcome.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovran-git/records.hpp"
#include "tovran-git/runner.hpp"

namespace tovran::git {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
using CommitSink = std::function<void(Commit&&)>;

struct WorktreeRow;
struct WorktreeCheck;
struct WorktreeCreated;

struct ConflictStages {
  std::optional<Contents> base;
  std::optional<Contents> ours;
  std::optional<Contents> theirs;
};

class Git {
 public:
  explicit Git(std::filesystem::path root) : root_(std::move(root)) {}
  // A handle that already knows its git folder, so no call has to ask git for it again.
  Git(std::filesystem::path root, std::filesystem::path git_dir)
      : root_(std::move(root)), git_dir_(std::move(git_dir)) {}

  const std::filesystem::path& root() const { return root_; }

  // --- runner and handle
  static std::optional<Git> open(const std::string& folder);
  static std::pair<GitOutcome, std::optional<Git>> init(const std::string& folder);
  GitOutcome run(const std::vector<std::string>& args) const;
  GitOutcome run_with_paths(std::vector<std::string> args, const std::vector<std::string>& paths) const;
  GitOutcome run_remote(const std::vector<std::string>& args, const EnvPairs& environment) const;
  bool has_ref(const std::string& name) const;
  // Whether git takes the text as it stands as the name of a branch.
  bool is_branch_name(const std::string& name) const;
  // One git child in the repository with the given time-out.
  proc::ExecResult exec(const std::vector<std::string>& args, uint64_t seconds = 120) const;
  // Its standard output as the bytes git printed, nothing when it failed: paths need not be UTF-8,
  // and the name the host hands back must lead to the file git named.
  std::optional<std::string> exec_raw(const std::vector<std::string>& args) const;
  proc::ExecResult exec_with_input(const std::vector<std::string>& args, const std::optional<std::string>& input,
                                   bool exact = false) const;
  // A git child whose path arguments are literal paths, never patterns.
  proc::ExecResult exec_paths(const std::vector<std::string>& args) const;
  // The git folder: the one learnt at opening, or asked of git.
  std::optional<std::filesystem::path> git_dir() const;

  // --- status and operation in progress
  // With `every_submodule_change`, a submodule's changes count whatever settings tell status to
  // ignore of them, as in git's own look before it removes a worktree.
  std::optional<Status> read_status(bool every_submodule_change = false) const;
  Status status() const;
  std::optional<Summary> try_summary(bool every_submodule_change = false) const;
  std::optional<Operation> current_operation() const;
  GitOutcome abort_operation() const;
  GitOutcome continue_operation() const;
  GitOutcome merge_abort() const;
  GitOutcome rebase_skip() const;
  GitOutcome rebase_abort() const;
  GitOutcome rebase_continue() const;

  // --- history and file reads
  std::vector<Commit> log(uint64_t limit, const std::optional<std::string>& ref) const;
  std::vector<Commit> log_graph(uint64_t limit, const std::optional<std::string>& ref) const;
  // The same commits handed to the sink one by one while git runs; false when git failed, and
  // then what the sink got means nothing.
  bool log(uint64_t limit, const std::optional<std::string>& ref, const CommitSink& sink) const;
  bool log_graph(uint64_t limit, const std::optional<std::string>& ref, const CommitSink& sink) const;
  std::vector<Commit> first_push(uint64_t limit) const;
  std::vector<std::string> subjects(const std::string& range) const;
  std::optional<CommitDetail> commit_detail(const std::string& hash) const;
  std::optional<std::string> merge_base(const std::string& a, const std::string& b) const;
  std::optional<std::string> rev_parse(const std::string& ref) const;
  uint32_t unmerged_commits(const std::string& branch) const;
  // File reads give the bytes git holds; a file past the output cap comes as too large, never cut.
  std::optional<Contents> show_file(const std::string& rev, const std::string& path) const;
  // Before and after; a side git cannot show is empty.
  std::pair<Contents, Contents> file_at_commit(const std::string& hash, const std::string& path) const;
  ConflictStages conflict_stages(const std::string& path) const;
  std::string last_commit_message() const;
  std::vector<BlameLine> blame(const std::filesystem::path& path) const;
  std::vector<BlameLine> blame_text(const std::string& path, const std::optional<std::string>& rev,
                                    const std::optional<std::string>& text) const;
  Contents diff_patch(const std::string& path, bool staged) const;

  // --- staging and patches
  GitOutcome stage(const std::vector<std::string>& paths) const;
  GitOutcome unstage(const std::vector<std::string>& paths) const;
  GitOutcome discard(const std::vector<std::string>& paths) const;
  GitOutcome rollback(const std::vector<std::string>& paths) const;
  GitOutcome apply_patch(const std::string& patch, bool reverse, bool cached) const;
  GitOutcome stage_content(const std::string& path, const std::string& content,
                           const std::optional<std::string>& expected) const;

  // --- commits, branches and stashes
  GitOutcome commit(const std::string& message, bool amend) const;
  GitOutcome squash(const std::string& base, const std::string& message) const;
  std::vector<Branch> branches() const;
  GitOutcome create_branch(const std::string& name, bool checkout, const std::optional<std::string>& start) const;
  GitOutcome delete_branch(const std::string& name, bool force) const;
  GitOutcome rename_branch(const std::string& old_name, const std::string& new_name) const;
  GitOutcome checkout(const std::string& ref) const;
  std::optional<std::pair<std::string, std::string>> local_for_remote(const std::string& name) const;
  GitOutcome stash(const std::optional<std::string>& message) const;
  std::vector<StashEntry> stash_list() const;
  GitOutcome stash_apply(uint64_t index) const;
  GitOutcome stash_drop(uint64_t index) const;
  GitOutcome stash_pop() const;

  // --- merge, rebase, reset and remote transfers
  GitOutcome merge(const std::string& ref) const;
  GitOutcome rebase(const std::string& upstream) const;
  GitOutcome rebase_onto(const std::string& newbase, const std::string& upstream,
                         const std::optional<std::string>& branch) const;
  GitOutcome rebase_interactive(const std::string& base, const std::string& plan) const;
  GitOutcome cherry_pick(const std::string& commit) const;
  GitOutcome revert(const std::string& commit) const;
  GitOutcome reset(const std::string& mode, const std::string& target) const;
  GitOutcome pull(const EnvPairs& environment) const;
  GitOutcome fetch(const EnvPairs& environment) const;
  GitOutcome push(bool set_upstream, const std::optional<std::string>& branch, bool force,
                  const EnvPairs& environment) const;

  // --- task worktrees
  std::vector<Worktree> worktrees() const;
  std::optional<Worktree> worktree_at(const std::string& path) const;
  std::optional<WorktreeRow> worktree_row(const std::string& path) const;
  std::vector<WorktreeRow> worktree_rows(const std::optional<std::string>& active) const;
  WorktreeCheck worktree_check(const std::string& path) const;
  WorktreeCreated worktree_create(const std::filesystem::path& root, const std::string& branch, bool create,
                                  const std::optional<std::string>& base) const;
  GitOutcome worktree_add(const std::filesystem::path& path, const std::string& branch, bool create,
                          const std::optional<std::string>& base) const;
  GitOutcome worktree_remove(const std::filesystem::path& path, bool force) const;
  GitOutcome worktree_remove_forcing(const std::filesystem::path& path, int level) const;
  GitOutcome worktree_discard(const std::filesystem::path& path, bool force) const;
  GitOutcome worktree_prune() const;

 private:
  bool read_log(const std::vector<std::string>& args, const CommitSink& sink) const;
  static std::vector<Commit> collect(const std::function<bool(const CommitSink&)>& read);

  std::filesystem::path root_;
  std::optional<std::filesystem::path> git_dir_;
};

// What a finished "commit" run reports: hooks' standard error before git's summary, and the
// time-out of a hook that never ended.
GitOutcome commit_outcome(proc::ExecResult result);

// The arguments that make `git log` print the commit records parse_log reads.
std::string commit_format();

}  // namespace tovran::git

#include <algorithm>
#include <array>
#include <filesystem>

#include "tovran-git/git.hpp"
#include "tovran-git/json.hpp"
#include "tovran-git/plan_file.hpp"

namespace tovran::git {
namespace {

constexpr std::array<std::string_view, 5> kResetModes{"soft", "mixed", "hard", "keep", "merge"};

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

GitOutcome Git::merge(const std::string& ref) const { return run({"merge", "--no-edit", "--end-of-options", ref}); }

GitOutcome Git::rebase(const std::string& upstream) const { return run({"rebase", "--end-of-options", upstream}); }

GitOutcome Git::rebase_onto(const std::string& newbase, const std::string& upstream,
                            const std::optional<std::string>& branch) const {
  std::vector<std::string> args{"rebase", "--onto=" + newbase, "--end-of-options", upstream};
  if (branch) args.push_back(*branch);
  return run(args);
}

GitOutcome Git::rebase_interactive(const std::string& base, const std::string& plan) const {
  if (trimmed(plan).empty()) return GitOutcome::failure("The rebase plan is empty.");
  std::error_code error;
  const auto folder = std::filesystem::temp_directory_path(error);
  const auto file = error ? std::nullopt : write_private_file(folder, plan, plan_file_name);
  if (!file) return GitOutcome::failure("Tovran could not write the rebase plan.");
  auto options = git_options(root_, 600);
  options.with_env("GIT_SEQUENCE_EDITOR", "cp " + shell_quoted(file->native()));
  auto result = run_git({"rebase", "-i", "--end-of-options", base}, options);
  std::filesystem::remove(*file, error);
  if (succeeded(result)) return GitOutcome::success(trimmed(result.stdout_text));
  return outcome(std::move(result));
}

// cherry-pick and revert hand their arguments on to the revision walker past the end of options,
// so a commit that looks like an option is refused instead.
GitOutcome Git::cherry_pick(const std::string& commit) const {
  if (looks_like_option(commit)) return refused_option(commit);
  return run({"cherry-pick", commit});
}

GitOutcome Git::revert(const std::string& commit) const {
  if (looks_like_option(commit)) return refused_option(commit);
  return run({"revert", "--no-edit", commit});
}

GitOutcome Git::reset(const std::string& mode, const std::string& target) const {
  if (std::find(kResetModes.begin(), kResetModes.end(), mode) == kResetModes.end()) {
    return GitOutcome::failure("\"" + mode + "\" is not a reset mode. Use soft, mixed, hard, keep or merge.");
  }
  // reset cannot be told where its options end; the trailing "--" keeps a target that also names
  // a file at the root a revision.
  if (looks_like_option(target)) return refused_option(target);
  return run({"reset", "--" + mode, target, "--"});
}

GitOutcome Git::pull(const EnvPairs& environment) const { return run_remote({"pull", "--ff-only"}, environment); }

GitOutcome Git::fetch(const EnvPairs& environment) const {
  return run_remote({"fetch", "--all", "--prune"}, environment);
}

GitOutcome Git::push(bool set_upstream, const std::optional<std::string>& branch, bool force,
                     const EnvPairs& environment) const {
  std::vector<std::string> args{"push"};
  if (force) args.push_back("--force-with-lease");
  if (set_upstream && branch) {
    // A refspec would let the value delete (":b"), force ("+b") or overwrite ("HEAD:refs/heads/b")
    // another branch; only a branch name is taken, and pushed to the branch of the same name.
    if (holds_nul(*branch)) return GitOutcome::failure(std::string(kNulRefused));
    if (!is_branch_name(*branch)) return GitOutcome::failure("\"" + *branch + "\" is not a branch name.");
    const std::string ref = "refs/heads/" + *branch;
    args.insert(args.end(), {"--set-upstream", "--end-of-options", "origin", ref + ":" + ref});
  }
  return run_remote(args, environment);
}

bool Git::is_branch_name(const std::string& name) const {
  if (looks_like_option(name)) return false;
  // --branch also expands "@{-1}" and the like; the name must be taken as it stands.
  const auto checked = exec({"check-ref-format", "--branch", name}).output();
  return checked && *checked == name;
}

}  // namespace tovran::git

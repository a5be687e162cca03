#include <algorithm>

#include "tovran-git/git.hpp"
#include "tovran-git/parse.hpp"

namespace tovran::git {
namespace {

std::string stash_ref(uint64_t index) { return "stash@{" + std::to_string(index) + "}"; }

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "{}" && value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace

GitOutcome commit_outcome(proc::ExecResult result) {
  if (result.killed) {
    std::string text = fill("The commit was stopped after {} minutes: a hook was still running.", {"10"});
    const std::string error = trimmed(result.stderr_text);
    if (!error.empty()) text += "\n\n" + error;
    return GitOutcome::failure(std::move(text));
  }
  const std::string hooks = trimmed(result.stderr_text);
  GitOutcome done = outcome(std::move(result));
  // Hooks print on standard error; the user sees what they said before git's summary.
  if (done.ok && !hooks.empty() && hooks != done.output) done.output = hooks + "\n" + done.output;
  return done;
}

GitOutcome Git::commit(const std::string& message, bool amend) const {
  std::vector<std::string> args{"commit", "-m", message};
  if (amend) args.push_back("--amend");
  return commit_outcome(exec(args, 600));  // hooks run inside this child
}

GitOutcome Git::squash(const std::string& base, const std::string& message) const {
  if (!trimmed(exec({"diff", "--cached", "--name-only"}).stdout_text).empty()) {
    return GitOutcome::failure("Commit or unstage your staged changes before squashing.");
  }
  if (looks_like_option(base)) return refused_option(base);
  auto reset = run({"reset", "--soft", base, "--"});
  if (!reset.ok) return reset;
  return run({"commit", "-m", message});
}

std::vector<Branch> Git::branches() const {
  auto listed = exec({"for-each-ref",
                      "--format=%(refname:short)%09%(HEAD)%09%(upstream:short)%09%(upstream:track)%09%(refname)",
                      "refs/heads", "refs/remotes"});
  std::vector<Branch> list = succeeded(listed) ? parse_branches(listed.stdout_text) : std::vector<Branch>{};
  if (std::any_of(list.begin(), list.end(), [](const Branch& b) { return b.current; })) return list;

  std::optional<std::string> unborn;
  if (!succeeded(exec({"rev-parse", "--verify", "--quiet", "HEAD"}))) {
    auto head = exec({"symbolic-ref", "--short", "-q", "HEAD"});
    if (succeeded(head) && !trimmed(head.stdout_text).empty()) unborn = trimmed(head.stdout_text);
  }
  std::vector<std::string> extra;
  if (list.empty()) {
    for (const auto& worktree : worktrees()) {
      if (worktree.branch) extra.push_back(*worktree.branch);
    }
  }
  if (unborn) extra.push_back(*unborn);
  std::sort(extra.begin(), extra.end());
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());

  for (const auto& name : extra) {
    Branch branch;
    branch.name = name;
    branch.current = unborn && name == *unborn;
    branch.unborn = true;
    auto at = list.begin();
    while (at != list.end() && !at->remote && at->name <= name) ++at;
    list.insert(at, std::move(branch));
  }
  return list;
}

GitOutcome Git::create_branch(const std::string& name, bool checkout, const std::optional<std::string>& start) const {
  if (checkout) {
    // checkout cannot be told where its options end.
    if (start && looks_like_option(*start)) return refused_option(*start);
    std::vector<std::string> args{"checkout", "-b", name};
    if (start) args.push_back(*start);
    return run(args);
  }
  std::vector<std::string> args{"branch", "--end-of-options", name};
  if (start) args.push_back(*start);
  return run(args);
}

GitOutcome Git::delete_branch(const std::string& name, bool force) const {
  return run({"branch", force ? "-D" : "-d", "--end-of-options", name});
}

GitOutcome Git::rename_branch(const std::string& old_name, const std::string& new_name) const {
  return run({"branch", "-m", "--end-of-options", old_name, new_name});
}

std::optional<std::pair<std::string, std::string>> Git::local_for_remote(const std::string& name) const {
  if (has_ref("refs/heads/" + name)) return std::nullopt;
  if (!has_ref("refs/remotes/" + name)) return std::nullopt;
  auto listed = exec({"remote"}).output();
  std::vector<std::string> remotes;
  if (listed) {
    for (const auto& line : nonempty_lines(*listed)) {
      std::string remote = trimmed(line);
      if (!remote.empty()) remotes.push_back(std::move(remote));
    }
  }
  const std::string* best = nullptr;
  for (const auto& remote : remotes) {
    if (name.starts_with(remote + "/") && (!best || remote.size() > best->size())) best = &remote;
  }
  if (!best) return std::nullopt;
  const std::string rest = name.substr(best->size() + 1);
  if (rest.empty()) return std::nullopt;
  if (rest == "HEAD") {
    auto target = exec({"symbolic-ref", "--short", "-q", "refs/remotes/" + name}).output();
    if (target && !target->empty() && *target != name) return local_for_remote(*target);
    return std::nullopt;
  }
  return std::make_pair(name, rest);
}

GitOutcome Git::checkout(const std::string& ref) const {
  // checkout cannot be told where its options end; the trailing "--" keeps a name that happens
  // to be a file from being read as a path, which would throw away that file's changes.
  if (looks_like_option(ref)) return refused_option(ref);
  const auto pair = local_for_remote(ref);
  if (!pair) return run({"checkout", ref, "--"});
  const auto& [remote, local] = *pair;
  if (!has_ref("refs/heads/" + local)) return run({"checkout", "-b", local, "--track", remote, "--"});
  GitOutcome switched = run({"checkout", local, "--"});
  if (!switched.ok) return switched;
  if (rev_parse("HEAD") == rev_parse(remote)) return switched;
  if (!succeeded(exec({"merge-base", "--is-ancestor", "HEAD", "--end-of-options", remote}))) return switched;
  if (run({"merge", "--ff-only", "--quiet", "--end-of-options", remote}).ok) return switched;
  return GitOutcome::success(fill("Switched to {}, but it could not be brought up to {}.", {local, remote}));
}

GitOutcome Git::stash(const std::optional<std::string>& message) const {
  std::vector<std::string> args{"stash", "push", "--include-untracked"};
  if (message) args.insert(args.end(), {"-m", *message});
  return run(args);
}

std::vector<StashEntry> Git::stash_list() const {
  auto out = exec({"stash", "list", "--no-show-signature", "--no-color", "--pretty=%gd%x09%s"}).output();
  return out ? parse_stash_list(*out) : std::vector<StashEntry>{};
}

GitOutcome Git::stash_apply(uint64_t index) const { return run({"stash", "apply", stash_ref(index)}); }
GitOutcome Git::stash_drop(uint64_t index) const { return run({"stash", "drop", stash_ref(index)}); }
GitOutcome Git::stash_pop() const { return run({"stash", "pop"}); }

}  // namespace tovran::git

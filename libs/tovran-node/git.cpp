// The git functions: one open repository for the process, reads that resolve re-keyed JSON (null
// while nothing is open) and writes that resolve a GitResult. A git failure never rejects.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovran-fs/inside.hpp"
#include "tovran-git/git.hpp"
#include "tovran-git/json.hpp"
#include "tovran-git/worktrees.hpp"
#include "tovran-node/casing.hpp"
#include "tovran-node/families.hpp"

namespace tovran::node {
namespace {

using git::Git;
using Handle = std::shared_ptr<const Git>;

struct Repository {
  std::mutex mutex;
  Handle held;
};

Repository& repository_holder() {
  static Repository* holder = new Repository();  // kept until the process ends
  return *holder;
}

// A reference that keeps the handle alive for the whole operation, even when gitOpen replaces it.
Handle repository() {
  auto& holder = repository_holder();
  std::lock_guard lock(holder.mutex);
  return holder.held;
}

void hold(Handle handle) {
  auto& holder = repository_holder();
  std::lock_guard lock(holder.mutex);
  holder.held = std::move(handle);
}

// What a write resolves; crosses to JS as {ok, output?, error?} in that order, not re-keyed.
struct GitResult {
  bool ok = false;
  std::optional<std::string> output;
  std::optional<std::string> error;
};

GitResult result_of(git::GitOutcome outcome) {
  GitResult result;
  result.ok = outcome.ok;
  if (!outcome.output.empty()) result.output = std::move(outcome.output);
  result.error = std::move(outcome.message);
  return result;
}

template <class F>
GitResult write(F&& operation) {
  const auto repo = repository();
  if (!repo) return {false, std::nullopt, "No repository is open."};
  return result_of(operation(*repo));
}

// Null (absent) while nothing is open; otherwise the operation's value as JS-ready JSON.
template <class F>
std::optional<Json> read(F&& operation) {
  const auto repo = repository();
  if (!repo) return std::nullopt;
  return operation(*repo);
}

Json record(const auto& value) { return camel(Json(value)); }

Json rows_value(const std::vector<git::WorktreeRow>& rows) {
  Json array = Json::array();
  for (const auto& row : rows) array.push_back(record(row));
  return array;
}

Json check_value(const git::WorktreeCheck& check) { return record(check); }

std::optional<std::string> root_of(const std::optional<Git>& git) {
  if (!git) return std::nullopt;
  return git::path_text(git->root());
}

// Runs on the JS thread: only the resolve step changes which repository is open.
constexpr auto resolve_open = [](napi_env env, std::optional<Git>&& opened) {
  std::optional<std::string> root = root_of(opened);
  hold(opened ? std::make_shared<const Git>(std::move(*opened)) : nullptr);
  return to_js(env, root);
};

using Pairs = std::optional<TextMap>;
git::EnvPairs pairs(Pairs given) { return given ? std::move(*given) : git::EnvPairs{}; }

}  // namespace

template <>
struct ToJs<GitResult> {
  static napi_value convert(napi_env env, const GitResult& r) {
    return Object(env).set("ok", r.ok).set("output", r.output).set("error", r.error).value();
  }
};

void register_git(Registry& r) {
  using git::GitOutcome;

  // --- synchronous
  r.sync("gitRoot", [] {
    const auto repo = repository();
    return repo ? std::optional<std::string>(git::path_text(repo->root())) : std::nullopt;
  });
  r.sync("gitContains", [](std::string path) {
    const auto repo = repository();
    return repo && fs::service::inside(repo->root(), path);
  });
  r.sync("gitWorktreeTaskPrefix", [](std::string name) { return git::worktrees::task_prefix(name); });
  r.sync("gitWorktreeDefaultRoot",
         [](std::string repository) { return git::path_text(git::worktrees::default_root(repository)); });
  r.sync("gitWorktreeDirectoryName", [](std::string name) { return git::worktrees::directory_name(name); });

  // --- opening
  r.background("gitOpen", [](std::string path) { return Git::open(path); }, resolve_open);
  r.background("gitInit", [](std::string path) { return Git::init(path).second; }, resolve_open);

  // --- reads
  r.background("gitStatus", [] { return read([](const Git& g) { return record(g.status()); }); });
  r.background("gitBranches", [] { return read([](const Git& g) { return record(g.branches()); }); });
  r.background("gitLastCommitMessage", [] { return read([](const Git& g) { return Json(g.last_commit_message()); }); });
  r.background("gitStashList", [] { return read([](const Git& g) { return record(g.stash_list()); }); });
  r.background("gitLog", [](std::optional<uint32_t> limit, std::optional<std::string> ref) {
    return read([&](const Git& g) { return record(g.log(limit.value_or(200), ref)); });
  });
  r.background("gitFirstPush", [](std::optional<uint32_t> limit) {
    return read([&](const Git& g) { return record(g.first_push(limit.value_or(50))); });
  });
  r.background("gitLogGraph", [](std::optional<uint32_t> limit, std::optional<std::string> ref) {
    return read([&](const Git& g) { return record(g.log_graph(limit.value_or(200), ref)); });
  });
  r.background("gitCommitDetail", [](std::string hash) {
    return read([&](const Git& g) {
      const auto detail = g.commit_detail(hash);
      return detail ? record(*detail) : Json(nullptr);
    });
  });
  r.background("gitDiffPatch", [](std::string path, bool staged) {
    return read([&](const Git& g) { return Json(g.diff_patch(path, staged)); });
  });
  r.background("gitShowFile", [](std::string rev, std::string path) {
    return read([&](const Git& g) {
      const auto text = g.show_file(rev, path);
      return text ? Json(*text) : Json(nullptr);
    });
  });
  r.background("gitConflictStages", [](std::string path) {
    return read([&](const Git& g) {
      const auto stages = g.conflict_stages(path);
      auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
      return Json{{"base", text(stages.base)}, {"ours", text(stages.ours)}, {"theirs", text(stages.theirs)}};
    });
  });
  r.background("gitFileAtCommit", [](std::string hash, std::string path) {
    return read([&](const Git& g) {
      auto [before, after] = g.file_at_commit(hash, path);
      return Json{{"before", before}, {"after", after}};
    });
  });
  r.background("gitMergeBase", [](std::string a, std::string b) {
    return read([&](const Git& g) {
      const auto base = g.merge_base(a, b);
      return base ? Json(*base) : Json(nullptr);
    });
  });
  r.background("gitRevParse", [](std::string ref) {
    return read([&](const Git& g) {
      const auto hash = g.rev_parse(ref);
      return hash ? Json(*hash) : Json(nullptr);
    });
  });
  r.background("gitSubjects", [](std::string range) {
    return read([&](const Git& g) { return Json(g.subjects(range)); });
  });
  r.background("gitBlame", [](std::string path) { return read([&](const Git& g) { return record(g.blame(path)); }); });
  r.background("gitBlameText", [](std::string path, std::optional<std::string> rev, std::optional<std::string> text) {
    return read([&](const Git& g) { return record(g.blame_text(path, rev, text)); });
  });
  r.background("gitWorktrees", [] { return read([](const Git& g) { return record(g.worktrees()); }); });
  r.background("gitUnmergedCommits", [](std::string branch) {
    return read([&](const Git& g) { return Json(g.unmerged_commits(branch)); });
  });
  r.background("gitWorktreeRows", [](std::optional<std::string> path) {
    return read([&](const Git& g) { return rows_value(g.worktree_rows(path)); });
  });
  r.background("gitWorktreeCheck", [](std::string path) {
    return read([&](const Git& g) { return check_value(g.worktree_check(path)); });
  });

  // --- writes: each resolves a GitResult
  r.background("gitStage", [](std::vector<std::string> paths) { return write([&](const Git& g) { return g.stage(paths); }); });
  r.background("gitUnstage",
               [](std::vector<std::string> paths) { return write([&](const Git& g) { return g.unstage(paths); }); });
  r.background("gitDiscard",
               [](std::vector<std::string> paths) { return write([&](const Git& g) { return g.discard(paths); }); });
  r.background("gitRollback",
               [](std::vector<std::string> paths) { return write([&](const Git& g) { return g.rollback(paths); }); });
  r.background("gitRebaseInteractive", [](std::string base, std::string plan) {
    return write([&](const Git& g) { return g.rebase_interactive(base, plan); });
  });
  r.background("gitApplyPatch", [](std::string patch, bool reverse, bool cached) {
    return write([&](const Git& g) { return g.apply_patch(patch, reverse, cached); });
  });
  r.background("gitStageContent", [](std::string path, std::string content, std::optional<std::string> expected) {
    return write([&](const Git& g) { return g.stage_content(path, content, expected); });
  });
  r.background("gitCommit", [](std::string message, std::optional<bool> amend) {
    return write([&](const Git& g) { return g.commit(message, amend.value_or(false)); });
  });
  r.background("gitCheckout", [](std::string branch) { return write([&](const Git& g) { return g.checkout(branch); }); });
  r.background("gitCreateBranch", [](std::string name, bool checkout, std::optional<std::string> base) {
    return write([&](const Git& g) { return g.create_branch(name, checkout, base); });
  });
  r.background("gitDeleteBranch", [](std::string name, bool force) {
    return write([&](const Git& g) { return g.delete_branch(name, force); });
  });
  r.background("gitRenameBranch", [](std::string old_name, std::string new_name) {
    return write([&](const Git& g) { return g.rename_branch(old_name, new_name); });
  });
  r.background("gitMerge", [](std::string ref) { return write([&](const Git& g) { return g.merge(ref); }); });
  r.background("gitMergeAbort", [] { return write([](const Git& g) { return g.merge_abort(); }); });
  r.background("gitRebase", [](std::string upstream) { return write([&](const Git& g) { return g.rebase(upstream); }); });
  r.background("gitRebaseAbort", [] { return write([](const Git& g) { return g.rebase_abort(); }); });
  r.background("gitRebaseContinue", [] { return write([](const Git& g) { return g.rebase_continue(); }); });
  r.background("gitRebaseOnto", [](std::string new_base, std::string old_base, std::optional<std::string> branch) {
    return write([&](const Git& g) { return g.rebase_onto(new_base, old_base, branch); });
  });
  r.background("gitRebaseSkip", [] { return write([](const Git& g) { return g.rebase_skip(); }); });
  r.background("gitCherryPick", [](std::string hash) { return write([&](const Git& g) { return g.cherry_pick(hash); }); });
  r.background("gitRevert", [](std::string hash) { return write([&](const Git& g) { return g.revert(hash); }); });
  r.background("gitAbortOperation", [] { return write([](const Git& g) { return g.abort_operation(); }); });
  r.background("gitContinueOperation", [] { return write([](const Git& g) { return g.continue_operation(); }); });
  r.background("gitReset", [](std::string mode, std::string ref) {
    return write([&](const Git& g) { return g.reset(mode, ref); });
  });
  r.background("gitSquash", [](std::string base, std::string message) {
    return write([&](const Git& g) { return g.squash(base, message); });
  });
  r.background("gitFetch", [](Pairs env) { return write([&](const Git& g) { return g.fetch(pairs(std::move(env))); }); });
  r.background("gitPull", [](Pairs env) { return write([&](const Git& g) { return g.pull(pairs(std::move(env))); }); });
  r.background("gitPush",
               [](bool set_upstream, std::optional<std::string> branch, Pairs env, std::optional<bool> force) {
                 return write([&](const Git& g) {
                   return g.push(set_upstream, branch, force.value_or(false), pairs(std::move(env)));
                 });
               });
  r.background("gitStash", [](std::optional<std::string> message) {
    return write([&](const Git& g) { return g.stash(message); });
  });
  r.background("gitStashPop", [] { return write([](const Git& g) { return g.stash_pop(); }); });
  r.background("gitStashApply", [](uint32_t index) { return write([&](const Git& g) { return g.stash_apply(index); }); });
  r.background("gitStashDrop", [](uint32_t index) { return write([&](const Git& g) { return g.stash_drop(index); }); });
  r.background("gitWorktreeAdd", [](std::string path, std::string branch, bool create, std::optional<std::string> base) {
    return write([&](const Git& g) { return g.worktree_add(path, branch, create, base); });
  });
  r.background("gitWorktreeRemove", [](std::string path, bool force) {
    return write([&](const Git& g) { return g.worktree_remove(path, force); });
  });
  r.background("gitWorktreeDiscard", [](std::string path, bool force) {
    return write([&](const Git& g) { return g.worktree_discard(path, force); });
  });
  r.background("gitWorktreePrune", [] { return write([](const Git& g) { return g.worktree_prune(); }); });

  // --- worktree functions with task kinds of their own
  r.background(
      "gitWorktreeCreate",
      [](std::string root, std::string branch, bool create, std::optional<std::string> base) {
        const auto repo = repository();
        if (!repo) return git::WorktreeCreated{false, "This folder is not a git repository.", std::nullopt};
        return repo->worktree_create(root, branch, create, base);
      },
      [](napi_env env, git::WorktreeCreated&& created) {
        Json value{{"ok", created.ok},
                   {"error", created.error ? Json(*created.error) : Json(nullptr)},
                   {"worktree", created.worktree ? rows_value({*created.worktree})[0] : Json(nullptr)}};
        return to_js(env, camel(std::move(value)));
      });
  r.background(
      "gitWorktreeCheckIn",
      [](std::string repository, std::string path) { return git::worktrees::worktree_check_in(repository, path); },
      [](napi_env env, git::WorktreeCheck&& check) { return to_js(env, check_value(check)); });
  r.background(
      "gitWorktreeRowsFor",
      [](std::vector<std::string> repositories, std::optional<std::string> path) {
        return git::worktrees::worktree_rows_for(repositories, path);
      },
      [](napi_env env, std::vector<std::vector<git::WorktreeRow>>&& lists) {
        Json value = Json::array();
        for (const auto& rows : lists) value.push_back(rows_value(rows));
        return to_js(env, value);
      });
  r.background("gitWorktreeDiscardIn", [](std::string repository, std::string path, bool force) {
    return result_of(git::worktrees::worktree_discard_in(repository, path, force));
  });
}

}  // namespace tovran::node

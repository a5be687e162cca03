// The git functions: one open repository for the process, reads that resolve re-keyed values (null
// while nothing is open) and writes that resolve a GitResult. A git failure never rejects. Every
// call waits for git on the module's blocking pool, never on the host's few workers: a hook may
// run for minutes.

#include <atomic>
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
  uint64_t held_ticket = 0;  // of the open that put it there
};

// Opens are numbered in the order they are called, on the JS thread, so that an open that
// finishes after one called later leaves the later one's repository open.
struct OpenTicket {
  uint64_t number;
};
std::atomic<uint64_t> last_open_ticket{0};

struct Opened {
  std::optional<Git> git;
  uint64_t ticket;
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

void hold(Handle handle, uint64_t ticket) {
  auto& holder = repository_holder();
  std::lock_guard lock(holder.mutex);
  if (ticket < holder.held_ticket) return;
  holder.held = std::move(handle);
  holder.held_ticket = ticket;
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

JsonText as_text(JsonText value) { return value; }
JsonText as_text(const Json& value) { return {json_text(value)}; }

// Null (absent) while nothing is open; otherwise the operation's value as JSON text made on the
// worker, so the JS thread only parses it.
template <class F>
std::optional<JsonText> read(F&& operation) {
  const auto repo = repository();
  if (!repo) return std::nullopt;
  return as_text(operation(*repo));
}

JsonText record(const auto& value) { return {camel_text(Json(value))}; }

// Contents cross in the form names take, so that bytes that are not UTF-8 come back as they were,
// and become a JS string straight from their bytes. Contents past the output cap fail the call:
// handed over cut, they would pass for the whole file.
Name shown(git::Contents&& contents, const char* what = "This file") {
  if (contents.too_large) {
    throw Error(std::string(what) + " is larger than 8 MiB, the most a git read hands over; it is not handed over cut.");
  }
  return {std::move(contents.bytes)};
}
std::optional<Name> shown(std::optional<git::Contents>&& contents) {
  if (!contents) return std::nullopt;
  return shown(std::move(*contents));
}

struct StagesValue {
  std::optional<Name> base, ours, theirs;
};
struct BeforeAfter {
  Name before, after;
};

// The long lists cross as JS objects built on the JS thread from their records, with the keys
// `record` would give them, in the same order.
struct CommitList {
  std::vector<git::Commit> commits;
};
struct BlameList {
  std::vector<git::BlameLine> lines;
};

// Null (absent) while nothing is open.
template <class F>
auto read_list(F&& operation) -> std::optional<decltype(operation(std::declval<const Git&>()))> {
  const auto repo = repository();
  if (!repo) return std::nullopt;
  return operation(*repo);
}

Json rows_value(const std::vector<git::WorktreeRow>& rows) {
  Json array = Json::array();
  for (const auto& row : rows) array.push_back(camel(Json(row)));
  return array;
}

Json check_value(const git::WorktreeCheck& check) { return camel(Json(check)); }

std::optional<std::string> root_of(const std::optional<Git>& git) {
  if (!git) return std::nullopt;
  return git::path_text(git->root());
}

// Runs on the JS thread: only the resolve step changes which repository is open, and only when
// no open called later has changed it already.
constexpr auto resolve_open = [](napi_env env, Opened&& opened) {
  std::optional<std::string> root = root_of(opened.git);
  hold(opened.git ? std::make_shared<const Git>(std::move(*opened.git)) : nullptr, opened.ticket);
  return to_js(env, root);
};

using Pairs = std::optional<TextMap>;
git::EnvPairs pairs(Pairs given) { return given ? std::move(*given) : git::EnvPairs{}; }

// The status crosses as objects built on the JS thread, so that file names keep what UTF-8 text
// cannot hold; members as the re-keyed record has them (by name, null members left out).
struct StatusValue {
  git::Status status;
};

}  // namespace

template <>
struct Convert<OpenTicket> {
  static OpenTicket at_call(napi_env) { return {++last_open_ticket}; }
};

// Members in the byte order of their names, as every object of the git functions has them; a
// missing stage is a null member.
template <>
struct ToJs<StagesValue> {
  static napi_value convert(napi_env env, const StagesValue& v) {
    return Object(env)
        .set("base", to_js(env, v.base))
        .set("ours", to_js(env, v.ours))
        .set("theirs", to_js(env, v.theirs))
        .value();
  }
};

template <>
struct ToJs<BeforeAfter> {
  static napi_value convert(napi_env env, const BeforeAfter& v) {
    return Object(env).set("after", v.after).set("before", v.before).value();
  }
};

template <>
struct ToJs<StatusValue> {
  static napi_value convert(napi_env env, const StatusValue& value) {
    const git::Status& s = value.status;
    Shape plain(env, {"absolutePath", "path", "staged", "status"});
    SharedTexts words(env);
    auto change = [&](const git::FileChange& c) {
      const napi_value absolute = js_name(env, c.absolute_path.native());
      const napi_value path = js_name(env, c.path);
      const napi_value status = words(git::file_status_text(c.status));
      if (!c.original_path && !c.conflict_kind) {
        const napi_value members[] = {absolute, path, js_bool(env, c.staged), status};
        return plain.make(members);
      }
      Object object(env);
      object.set("absolutePath", absolute).set("conflictKind", c.conflict_kind);
      if (c.original_path) object.set("originalPath", js_name(env, *c.original_path));
      return object.set("path", path).set("staged", c.staged).set("status", status).value();
    };
    auto list = [&](const std::vector<git::FileChange>& changes) {
      napi_value array = js_array(env, changes.size());
      for (std::size_t i = 0; i < changes.size(); ++i) js_set_element(env, array, static_cast<uint32_t>(i), change(changes[i]));
      return array;
    };
    std::optional<std::string> operation;
    if (s.operation) operation = git::operation_text(*s.operation);
    return Object(env)
        .set("ahead", s.ahead)
        .set("behind", s.behind)
        .set("branch", s.branch)
        .set("conflicted", list(s.conflicted))
        .set("detached", s.detached)
        .set("isRepository", s.is_repository)
        .set("operation", operation)
        .set("root", git::path_text(s.root))
        .set("staged", list(s.staged))
        .set("unstaged", list(s.unstaged))
        .set("upstream", s.upstream)
        .value();
  }
};

template <>
struct ToJs<CommitList> {
  static napi_value convert(napi_env env, const CommitList& list) {
    Shape shape(env, {"author", "body", "date", "email", "hash", "parents", "refs", "relativeDate", "shortHash",
                      "subject"});
    SharedTexts shared(env);
    const auto& commits = list.commits;
    napi_value array = js_array(env, commits.size());
    // Oldest first, so a parent's hash is already made when its children name it.
    for (std::size_t i = commits.size(); i-- > 0;) {
      const auto& c = commits[i];
      const napi_value members[] = {shared(c.author),
                                    c.body.empty() ? shared(c.body) : js_string(env, c.body),
                                    js_string(env, c.date),
                                    shared(c.email),
                                    shared(c.hash),
                                    shared.list(c.parents),
                                    shared.list(c.refs),
                                    shared(c.relative_date),
                                    js_string(env, c.short_hash),
                                    js_string(env, c.subject)};
      js_set_element(env, array, static_cast<uint32_t>(i), shape.make(members));
    }
    return array;
  }
};

template <>
struct ToJs<BlameList> {
  static napi_value convert(napi_env env, const BlameList& list) {
    Shape shape(env, {"author", "hash", "line", "shortHash", "summary", "time", "uncommitted"});
    SharedTexts shared(env);
    const auto& lines = list.lines;
    napi_value array = js_array(env, lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& l = lines[i];
      const napi_value members[] = {shared(l.author),  shared(l.hash),      js_number(env, l.line),
                                    shared(l.short_hash), shared(l.summary), js_number(env, static_cast<double>(l.time)),
                                    js_bool(env, l.uncommitted)};
      js_set_element(env, array, static_cast<uint32_t>(i), shape.make(members));
    }
    return array;
  }
};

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
  r.sync("gitContains", [](Name path) {
    const auto repo = repository();
    return repo && fs::service::inside(repo->root(), path.bytes);
  });
  r.sync("gitWorktreeTaskPrefix", [](Name path) { return git::worktrees::task_prefix(path.bytes); });
  r.sync("gitWorktreeDefaultRoot",
         [](Name repository) { return git::path_text(git::worktrees::default_root(repository.bytes)); });
  r.sync("gitWorktreeDirectoryName", [](std::string name) { return git::worktrees::directory_name(name); });

  // --- opening
  r.runtime("gitOpen", [](Name path, OpenTicket ticket) { return Opened{Git::open(path.bytes), ticket.number}; },
            resolve_open);
  r.runtime("gitInit", [](Name path, OpenTicket ticket) { return Opened{Git::init(path.bytes).second, ticket.number}; },
            resolve_open);

  // --- reads
  r.runtime("gitStatus", [] { return read_list([](const Git& g) { return StatusValue{g.status()}; }); });
  r.runtime("gitBranches", [] { return read([](const Git& g) { return record(g.branches()); }); });
  r.runtime("gitLastCommitMessage", [] { return read([](const Git& g) { return Json(g.last_commit_message()); }); });
  r.runtime("gitStashList", [] { return read([](const Git& g) { return record(g.stash_list()); }); });
  r.runtime("gitLog", [](std::optional<uint32_t> limit, std::optional<std::string> ref) {
    return read_list([&](const Git& g) { return CommitList{g.log(limit.value_or(200), ref)}; });
  });
  r.runtime("gitFirstPush", [](std::optional<uint32_t> limit) {
    return read_list([&](const Git& g) { return CommitList{g.first_push(limit.value_or(50))}; });
  });
  r.runtime("gitLogGraph", [](std::optional<uint32_t> limit, std::optional<std::string> ref) {
    return read_list([&](const Git& g) { return CommitList{g.log_graph(limit.value_or(200), ref)}; });
  });
  r.runtime("gitCommitDetail", [](std::string hash) {
    return read([&](const Git& g) {
      const auto detail = g.commit_detail(hash);
      return detail ? record(*detail) : JsonText{"null"};
    });
  });
  r.runtime("gitDiffPatch", [](Name path, bool staged) {
    return read_list([&](const Git& g) { return shown(g.diff_patch(path.bytes, staged), "The patch of this file"); });
  });
  r.runtime("gitShowFile", [](std::string rev, Name path) {
    return read_list([&](const Git& g) { return shown(g.show_file(rev, path.bytes)); });
  });
  r.runtime("gitConflictStages", [](Name path) {
    return read_list([&](const Git& g) {
      auto stages = g.conflict_stages(path.bytes);
      return StagesValue{shown(std::move(stages.base)), shown(std::move(stages.ours)), shown(std::move(stages.theirs))};
    });
  });
  r.runtime("gitFileAtCommit", [](std::string hash, Name path) {
    return read_list([&](const Git& g) {
      auto [before, after] = g.file_at_commit(hash, path.bytes);
      return BeforeAfter{shown(std::move(before)), shown(std::move(after))};
    });
  });
  r.runtime("gitMergeBase", [](std::string a, std::string b) {
    return read([&](const Git& g) {
      const auto base = g.merge_base(a, b);
      return base ? Json(*base) : Json(nullptr);
    });
  });
  r.runtime("gitRevParse", [](std::string ref) {
    return read([&](const Git& g) {
      const auto hash = g.rev_parse(ref);
      return hash ? Json(*hash) : Json(nullptr);
    });
  });
  r.runtime("gitSubjects", [](std::string range) {
    return read([&](const Git& g) { return Json(g.subjects(range)); });
  });
  r.runtime("gitBlame",
            [](Name path) { return read_list([&](const Git& g) { return BlameList{g.blame(path.bytes)}; }); });
  r.runtime("gitBlameText", [](Name path, std::optional<std::string> rev, std::optional<std::string> text) {
    return read_list([&](const Git& g) { return BlameList{g.blame_text(path.bytes, rev, text)}; });
  });
  r.runtime("gitWorktrees", [] { return read([](const Git& g) { return record(g.worktrees()); }); });
  r.runtime("gitUnmergedCommits", [](std::string branch) {
    return read([&](const Git& g) { return Json(g.unmerged_commits(branch)); });
  });
  r.runtime("gitWorktreeRows", [](std::optional<Name> path) {
    return read([&](const Git& g) { return rows_value(g.worktree_rows(bytes_of(path))); });
  });
  r.runtime("gitWorktreeCheck", [](Name path) {
    return read([&](const Git& g) { return check_value(g.worktree_check(path.bytes)); });
  });

  // --- writes: each resolves a GitResult
  r.runtime("gitStage",
            [](std::vector<Name> paths) { return write([&](const Git& g) { return g.stage(bytes_of(std::move(paths))); }); });
  r.runtime("gitUnstage",
            [](std::vector<Name> paths) { return write([&](const Git& g) { return g.unstage(bytes_of(std::move(paths))); }); });
  r.runtime("gitDiscard",
            [](std::vector<Name> paths) { return write([&](const Git& g) { return g.discard(bytes_of(std::move(paths))); }); });
  r.runtime("gitRollback", [](std::vector<Name> paths) {
    return write([&](const Git& g) { return g.rollback(bytes_of(std::move(paths))); });
  });
  r.runtime("gitRebaseInteractive", [](std::string base, std::string plan) {
    return write([&](const Git& g) { return g.rebase_interactive(base, plan); });
  });
  // Patches and contents come in the form names take and go to git as the bytes they stand for:
  // read as plain text, a byte that is not UTF-8 would be written as U+FFFD.
  r.runtime("gitApplyPatch", [](Name patch, bool reverse, bool cached) {
    return write([&](const Git& g) { return g.apply_patch(patch.bytes, reverse, cached); });
  });
  r.runtime("gitStageContent", [](Name path, Name content, std::optional<Name> expected) {
    return write([&](const Git& g) { return g.stage_content(path.bytes, content.bytes, bytes_of(expected)); });
  });
  r.runtime("gitCommit", [](std::string message, std::optional<bool> amend) {
    return write([&](const Git& g) { return g.commit(message, amend.value_or(false)); });
  });
  r.runtime("gitCheckout", [](std::string branch) { return write([&](const Git& g) { return g.checkout(branch); }); });
  r.runtime("gitCreateBranch", [](std::string name, bool checkout, std::optional<std::string> base) {
    return write([&](const Git& g) { return g.create_branch(name, checkout, base); });
  });
  r.runtime("gitDeleteBranch", [](std::string name, bool force) {
    return write([&](const Git& g) { return g.delete_branch(name, force); });
  });
  r.runtime("gitRenameBranch", [](std::string old_name, std::string new_name) {
    return write([&](const Git& g) { return g.rename_branch(old_name, new_name); });
  });
  r.runtime("gitMerge", [](std::string ref) { return write([&](const Git& g) { return g.merge(ref); }); });
  r.runtime("gitMergeAbort", [] { return write([](const Git& g) { return g.merge_abort(); }); });
  r.runtime("gitRebase", [](std::string upstream) { return write([&](const Git& g) { return g.rebase(upstream); }); });
  r.runtime("gitRebaseAbort", [] { return write([](const Git& g) { return g.rebase_abort(); }); });
  r.runtime("gitRebaseContinue", [] { return write([](const Git& g) { return g.rebase_continue(); }); });
  r.runtime("gitRebaseOnto", [](std::string new_base, std::string old_base, std::optional<std::string> branch) {
    return write([&](const Git& g) { return g.rebase_onto(new_base, old_base, branch); });
  });
  r.runtime("gitRebaseSkip", [] { return write([](const Git& g) { return g.rebase_skip(); }); });
  r.runtime("gitCherryPick", [](std::string hash) { return write([&](const Git& g) { return g.cherry_pick(hash); }); });
  r.runtime("gitRevert", [](std::string hash) { return write([&](const Git& g) { return g.revert(hash); }); });
  r.runtime("gitAbortOperation", [] { return write([](const Git& g) { return g.abort_operation(); }); });
  r.runtime("gitContinueOperation", [] { return write([](const Git& g) { return g.continue_operation(); }); });
  r.runtime("gitReset", [](std::string mode, std::string ref) {
    return write([&](const Git& g) { return g.reset(mode, ref); });
  });
  r.runtime("gitSquash", [](std::string base, std::string message) {
    return write([&](const Git& g) { return g.squash(base, message); });
  });
  r.runtime("gitFetch", [](Pairs env) { return write([&](const Git& g) { return g.fetch(pairs(std::move(env))); }); });
  r.runtime("gitPull", [](Pairs env) { return write([&](const Git& g) { return g.pull(pairs(std::move(env))); }); });
  r.runtime("gitPush",
               [](bool set_upstream, std::optional<std::string> branch, Pairs env, std::optional<bool> force) {
                 return write([&](const Git& g) {
                   return g.push(set_upstream, branch, force.value_or(false), pairs(std::move(env)));
                 });
               });
  r.runtime("gitStash", [](std::optional<std::string> message) {
    return write([&](const Git& g) { return g.stash(message); });
  });
  r.runtime("gitStashPop", [] { return write([](const Git& g) { return g.stash_pop(); }); });
  r.runtime("gitStashApply", [](uint32_t index) { return write([&](const Git& g) { return g.stash_apply(index); }); });
  r.runtime("gitStashDrop", [](uint32_t index) { return write([&](const Git& g) { return g.stash_drop(index); }); });
  r.runtime("gitWorktreeAdd", [](Name path, std::string branch, bool create, std::optional<std::string> base) {
    return write([&](const Git& g) { return g.worktree_add(path.bytes, branch, create, base); });
  });
  r.runtime("gitWorktreeRemove", [](Name path, bool force) {
    return write([&](const Git& g) { return g.worktree_remove(path.bytes, force); });
  });
  r.runtime("gitWorktreeDiscard", [](Name path, bool force) {
    return write([&](const Git& g) { return g.worktree_discard(path.bytes, force); });
  });
  r.runtime("gitWorktreePrune", [] { return write([](const Git& g) { return g.worktree_prune(); }); });

  // --- worktree functions with task kinds of their own
  r.runtime(
      "gitWorktreeCreate",
      [](Name root, std::string branch, bool create, std::optional<std::string> base) {
        const auto repo = repository();
        if (!repo) return git::WorktreeCreated{false, "This folder is not a git repository.", std::nullopt};
        return repo->worktree_create(root.bytes, branch, create, base);
      },
      [](napi_env env, git::WorktreeCreated&& created) {
        Json value{{"ok", created.ok},
                   {"error", created.error ? Json(*created.error) : Json(nullptr)},
                   {"worktree", created.worktree ? rows_value({*created.worktree})[0] : Json(nullptr)}};
        return to_js(env, camel(std::move(value)));
      });
  r.runtime(
      "gitWorktreeCheckIn",
      [](Name repository, Name path) { return git::worktrees::worktree_check_in(repository.bytes, path.bytes); },
      [](napi_env env, git::WorktreeCheck&& check) { return to_js(env, check_value(check)); });
  r.runtime(
      "gitWorktreeRowsFor",
      [](std::vector<Name> repositories, std::optional<Name> path) {
        return git::worktrees::worktree_rows_for(bytes_of(std::move(repositories)), bytes_of(path));
      },
      [](napi_env env, std::vector<std::vector<git::WorktreeRow>>&& lists) {
        Json value = Json::array();
        for (const auto& rows : lists) value.push_back(rows_value(rows));
        return to_js(env, value);
      });
  r.runtime("gitWorktreeDiscardIn", [](Name repository, Name path, bool force) {
    return result_of(git::worktrees::worktree_discard_in(repository.bytes, path.bytes, force));
  });
}

}  // namespace tovran::node

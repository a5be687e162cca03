#include "tovran-git/worktrees.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "tovran-git/parse.hpp"
#include "tovran-work/environment.hpp"
#include "tovran-work/names.hpp"
#include "tovran-work/text.hpp"

namespace tovran::git {
namespace fs = std::filesystem;

namespace {

// "/a/b/" names the folder b as "/a/b" does.
fs::path without_trailing_separators(const fs::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The last named component's bytes, ignoring trailing separators; empty when there is none.
std::string last_component(const fs::path& path) {
  const fs::path name = without_trailing_separators(path).filename();
  if (name == ".." || name == "." || name == "/") return {};
  return name.native();
}

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part.native());
  }
  return out;
}

// Runs one job per item on its own thread and joins them all; a thread that cannot be started
// does its job on the caller's thread instead, and a job that throws gives the empty value.
template <class T, class Item>
std::vector<T> in_parallel(const std::vector<Item>& items, const std::function<T(const Item&)>& job) {
  std::vector<T> results(items.size());
  auto guarded = [&](std::size_t i) {
    try {
      results[i] = job(items[i]);
    } catch (...) {
      results[i] = T{};
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(items.size());
  // The git children of these threads start with the caller's environment.
  const EnvironmentRef environment = Environment::current();
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      threads.emplace_back([&guarded, environment, i] {
        Environment::Scope scope(environment);
        guarded(i);
      });
    } catch (const std::system_error&) {
      guarded(i);
    }
  }
  for (auto& thread : threads) thread.join();
  return results;
}

// git hands the branch and its base on to an inner "git branch" without an end of options, so
// "-D" or "-f" there would delete or reset a branch.
std::optional<GitOutcome> refused_revision(const std::string& branch, const std::optional<std::string>& base) {
  if (looks_like_option(branch)) return refused_option(branch);
  if (base && looks_like_option(*base)) return refused_option(*base);
  return std::nullopt;
}

std::optional<Summary> summary_of(const Worktree& worktree) {
  if (worktree.bare) return std::nullopt;
  return Git(worktree.path).try_summary();
}

// What removing a worktree would take with it, the commits counted apart for the words of a
// refusal.
struct Findings {
  WorktreeCheck check;
  std::optional<Worktree> worktree;
  uint32_t own_commits = 0;        // of its branch, or of its detached HEAD
  uint32_t submodule_commits = 0;
  uint32_t submodule_stashes = 0;
  // git's words when a count of what the removal would lose failed: unknown is never safe.
  std::optional<std::string> uncounted;
  bool status_read = false;

  void add(uint32_t& total, const proc::ExecResult& result) {
    const auto out = result.output();
    const auto n = out ? read_u32(*out) : std::nullopt;
    if (n) {
      total += *n;
    } else if (!uncounted) {
      const std::string words = trimmed(result.stderr_text);
      uncounted = words.substr(0, words.find('\n'));
    }
  }
};

// Each checked-out submodule below a folder, theirs included: their git folders live in the
// worktree's and go with it. A folder met again through a link is not visited twice.
void each_submodule(const fs::path& folder, std::vector<fs::path>& seen, const std::function<void(const fs::path&)>& visit) {
  for (const auto& sub : worktrees::submodule_paths(folder)) {
    const fs::path inner = folder / sub;
    if (!metadata_readable(inner / ".git")) continue;
    std::error_code error;
    const fs::path real = fs::canonical(inner, error);
    if (error || std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
    seen.push_back(real);
    visit(inner);
    each_submodule(inner, seen, visit);
  }
}

Findings look_at(const Git& git, const std::string& path, std::optional<Worktree> worktree) {
  Findings found;
  found.check.path = path;
  found.worktree = std::move(worktree);
  if (const auto& worktree = found.worktree) {
    found.check.branch = worktree->branch;
    if (worktree->branch) {
      found.own_commits = git.unmerged_commits(*worktree->branch);
    } else if (!worktree->head.empty()) {
      // A detached HEAD's commits that no local or remote-tracking branch reaches: the worktree's
      // HEAD is the only ref that holds them, and it goes with the worktree.
      found.add(found.own_commits, git.exec({"rev-list", "--count", "--not", "--branches", "--remotes", "--not",
                                             "--end-of-options", worktree->head, "--"}));
    }
    // Submodule changes count whatever the settings hide from status: a removal loses them too.
    const auto summary = worktree->bare ? std::nullopt : Git(worktree->path).try_summary(true);
    found.status_read = summary.has_value();
    found.check.changed = summary ? summary->changed : 0;
    found.check.locked = worktree->locked;
  }
  // A listed worktree's submodules are those in its own folder, however the path names it.
  std::vector<fs::path> seen;
  each_submodule(found.worktree ? found.worktree->path : fs::path(path), seen, [&](const fs::path& folder) {
    // Whatever of its checked-out commit and its local branches no remote holds is lost, and so
    // are its stashes.
    found.add(found.submodule_commits,
              run_git({"rev-list", "--count", "HEAD", "--branches", "--not", "--remotes", "--"}, git_options(folder, 120)));
    found.add(found.submodule_stashes,
              run_git({"rev-list", "--walk-reflogs", "--count", "--ignore-missing", "refs/stash", "--"}, git_options(folder, 120)));
  });
  found.check.unmerged_commits = found.own_commits + found.submodule_commits + found.submodule_stashes;
  found.check.safe = found.worktree && !found.check.locked && found.check.changed == 0 &&
                     found.check.unmerged_commits == 0 && !found.uncounted;
  return found;
}

std::string times(uint32_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

std::string listed(const std::vector<std::string>& items, const char* last) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? last : ", ";
    out += items[i];
  }
  return out;
}

// Why an unforced discard kept the worktree, in the user's terms.
std::string kept_because(const Findings& found) {
  if (!found.worktree) return "That folder is not a worktree of this repository.";
  std::vector<std::string> held;
  if (found.check.changed > 0) held.push_back(times(found.check.changed, "uncommitted change", "uncommitted changes"));
  if (found.own_commits > 0) {
    held.push_back(times(found.own_commits, "commit", "commits") +
                   (found.check.branch ? " found only on its branch \"" + *found.check.branch + "\""
                                       : " of its own, on no branch and no remote"));
  }
  if (found.submodule_commits > 0) {
    held.push_back(times(found.submodule_commits, "commit", "commits") + " in its submodules that no remote holds");
  }
  if (found.submodule_stashes > 0) held.push_back(times(found.submodule_stashes, "stash", "stashes") + " in its submodules");
  std::vector<std::string> reasons;
  if (found.check.locked) reasons.push_back("it is locked");
  if (!held.empty()) reasons.push_back("it holds " + listed(held, " and "));
  if (found.uncounted) reasons.push_back("git could not count the commits it holds (" + *found.uncounted + ")");
  return "The worktree was kept: " + listed(reasons, ", and ") + ". Discard it with force to remove it anyway.";
}

}  // namespace

void to_json(Json& j, const WorktreeRow& r) {
  j = Json{{"path", path_text(r.path)},
           {"name", r.name},
           {"branch", r.branch ? Json(*r.branch) : Json(nullptr)},
           {"main", r.main},
           {"active", r.active},
           {"locked", r.locked},
           {"lock_reason", r.lock_reason ? Json(*r.lock_reason) : Json(nullptr)},
           {"prunable", r.prunable},
           {"summary", r.summary ? Json(*r.summary) : Json(nullptr)},
           {"task_prefix", r.task_prefix}};
}

void to_json(Json& j, const WorktreeCheck& c) {
  j = Json{{"path", path_text(c.path)},
           {"branch", c.branch ? Json(*c.branch) : Json(nullptr)},
           {"unmerged_commits", c.unmerged_commits},
           {"changed", c.changed},
           {"locked", c.locked},
           {"safe", c.safe}};
}

namespace worktrees {

std::string directory_name(const std::string& name) {
  const std::string valid = text::lossy_utf8(name);
  std::string out;
  bool in_run = false;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const char32_t c = text::next_code_point(valid, pos);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of("-.");
  if (first == std::string::npos) return "worktree";
  const auto last = out.find_last_not_of("-.");
  return out.substr(first, last - first + 1);
}

std::string task_prefix(const fs::path& path) { return "worktree:" + directory_name(last_component(path)) + ":"; }

fs::path default_root(const fs::path& repository) {
  const fs::path trimmed_path = without_trailing_separators(repository);
  fs::path parent = trimmed_path.has_relative_path() ? trimmed_path.parent_path() : trimmed_path;
  std::string name = last_component(trimmed_path);
  if (name.empty()) name = "repository";
  return parent / (name + "-worktrees");
}

fs::path resolved(const fs::path& path) {
  // A path holding a NUL names no folder: the kernel would read it cut at the NUL, as another.
  if (holds_nul(path.native())) return path;
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (!error) return canonical;
  const fs::path named = without_trailing_separators(path);
  const fs::path parent = named.parent_path();
  const fs::path name = named.filename();
  if (!parent.empty() && !name.empty() && components(parent) != components(path)) return resolved(parent) / name;
  return path;
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (components(a) == components(b)) return true;
  return components(resolved(a)) == components(resolved(b));
}

bool contains(const fs::path& outer, const fs::path& inner) {
  if (same_path(outer, inner)) return true;
  const auto o = components(resolved(outer));
  const auto i = components(resolved(inner));
  return i.size() >= o.size() && std::equal(o.begin(), o.end(), i.begin());
}

WorktreeRow describe(const Worktree& worktree, std::optional<Summary> summary, const std::optional<fs::path>& active) {
  WorktreeRow row;
  row.path = worktree.path;
  // A folder's name shown as names are, so two folders never share one.
  row.name = worktree.branch ? *worktree.branch : text::name_text(last_component(worktree.path));
  row.branch = worktree.branch;
  row.main = worktree.main;
  row.active = active && same_path(*active, worktree.path);
  row.locked = worktree.locked;
  row.lock_reason = worktree.lock_reason;
  row.prunable = worktree.prunable;
  row.summary = std::move(summary);
  row.task_prefix = task_prefix(worktree.path);
  return row;
}

std::vector<std::string> submodule_paths(const fs::path& folder) {
  auto out = raw_output({"ls-files", "--stage", "-z"}, git_options(folder, 120));
  std::vector<std::string> paths;
  if (!out) return paths;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view record = rest.substr(0, end);
    const auto tab = record.find('\t');
    if (record.starts_with("160000 ") && tab != std::string_view::npos) paths.emplace_back(record.substr(tab + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return paths;
}

WorktreeCheck worktree_check_in(const fs::path& repository, const std::string& path) {
  return Git(repository).worktree_check(path);
}

std::vector<std::vector<WorktreeRow>> worktree_rows_for(const std::vector<std::string>& repositories,
                                                         const std::optional<std::string>& active) {
  return in_parallel<std::vector<WorktreeRow>, std::string>(
      repositories, [&](const std::string& folder) { return Git(folder).worktree_rows(active); });
}

GitOutcome worktree_discard_in(const fs::path& repository, const std::string& path, bool force) {
  return Git(repository).worktree_discard(path, force);
}

std::optional<std::string> prepend_paths(const std::string& mise_output, const char* current_path) {
  std::vector<std::string> folders;
  for (std::string_view line : split_lines(mise_output)) {
    line = text::trim(line);
    if (line.starts_with('/')) folders.emplace_back(line);
  }
  if (folders.empty()) return std::nullopt;
  if (current_path != nullptr) {
    std::string_view rest = current_path;
    while (true) {
      const auto colon = rest.find(':');
      if (!rest.substr(0, colon).empty()) folders.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (const auto& folder : folders) {
    if (folder.find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined.push_back(':');
    joined += folder;
  }
  if (!text::is_valid_utf8(joined)) return std::nullopt;
  return joined;
}

}  // namespace worktrees

std::vector<Worktree> Git::worktrees() const {
  // The paths as the bytes git printed: read as text, two folders whose names differ only in
  // bytes that are not UTF-8 would both name their U+FFFD twin.
  auto listed = exec_raw({"worktree", "list", "--porcelain", "-z"});
  return listed ? parse_worktrees(*listed) : std::vector<Worktree>{};
}

std::optional<Worktree> Git::worktree_at(const std::string& path) const {
  for (auto& worktree : worktrees()) {
    if (worktrees::same_path(worktree.path, path)) return std::move(worktree);
  }
  return std::nullopt;
}

std::optional<WorktreeRow> Git::worktree_row(const std::string& path) const {
  auto worktree = worktree_at(path);
  if (!worktree) return std::nullopt;
  return worktrees::describe(*worktree, summary_of(*worktree), std::nullopt);
}

std::vector<WorktreeRow> Git::worktree_rows(const std::optional<std::string>& active) const {
  const auto listed = worktrees();
  if (listed.empty()) return {};
  auto summaries = in_parallel<std::optional<Summary>, Worktree>(listed, summary_of);
  std::optional<fs::path> chosen;
  if (active) {
    std::size_t longest = 0;
    for (const auto& worktree : listed) {
      const std::size_t length = worktree.path.native().size();
      if (worktrees::contains(worktree.path, *active) && (!chosen || length >= longest)) {
        chosen = worktree.path;
        longest = length;
      }
    }
  }
  std::vector<WorktreeRow> rows;
  rows.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    rows.push_back(worktrees::describe(listed[i], std::move(summaries[i]), chosen));
  }
  return rows;
}

WorktreeCheck Git::worktree_check(const std::string& path) const { return look_at(*this, path, worktree_at(path)).check; }

WorktreeCreated Git::worktree_create(const fs::path& root, const std::string& branch, bool create,
                                     const std::optional<std::string>& base) const {
  const std::string name = trimmed(branch);
  if (name.empty()) return {false, "Name the branch this worktree is for.", std::nullopt};
  // Checked before any folder is made: a NUL would cut the folder's name short.
  if (holds_nul(root.native()) || holds_nul(name) || (base && holds_nul(*base))) {
    return {false, std::string(kNulRefused), std::nullopt};
  }
  if (auto refused = refused_revision(name, base)) return {false, std::move(refused->message), std::nullopt};
  const fs::path folder = root / worktrees::directory_name(name);
  if (metadata_readable(folder)) {
    return {false, text::lossy_utf8(folder.native()) + " already exists. Remove it, or choose another name.", std::nullopt};
  }
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return {false, "Could not create " + text::lossy_utf8(root.native()) + ": " + error.message(), std::nullopt};
  auto added = worktree_add(folder, name, create, base);
  if (!added.ok) {
    std::string message = added.message.value_or("");
    if (message.empty()) message = "Git could not add the worktree.";
    return {false, std::move(message), std::nullopt};
  }
  return {true, std::nullopt, worktree_row(folder.string())};
}

GitOutcome Git::worktree_add(const fs::path& path, const std::string& branch, bool create,
                             const std::optional<std::string>& base) const {
  if (auto refused = refused_revision(branch, base)) return std::move(*refused);
  std::vector<std::string> args{"worktree", "add"};
  if (create) {
    args.insert(args.end(), {"-b", branch, "--end-of-options", path.native()});
    if (base) args.push_back(*base);
  } else {
    args.insert(args.end(), {"--end-of-options", path.native(), branch});
  }
  auto options = git_options(root_, 600);
  proc::ExecOptions mise;
  mise.cwd = root_.string();
  mise.timeout = std::chrono::seconds(10);
  mise.max_output = 8 * 1024 * 1024;
  if (auto tools = proc::execute("mise", {"bin-paths"}, mise).output()) {
    const auto path = env_value("PATH");
    if (auto value = worktrees::prepend_paths(*tools, path ? path->c_str() : nullptr)) options.with_env("PATH", *value);
  }
  return outcome(run_git(args, options));
}

GitOutcome Git::worktree_remove_forcing(const fs::path& path, int level) const {
  std::vector<std::string> args{"worktree", "remove"};
  for (int i = 0; i < level && i < 2; ++i) args.push_back("--force");
  args.insert(args.end(), {"--end-of-options", path.native()});
  return run(args);
}

GitOutcome Git::worktree_remove(const fs::path& path, bool force) const {
  return worktree_remove_forcing(path, force ? 1 : 0);
}

GitOutcome Git::worktree_discard(const fs::path& path, bool force) const {
  const auto worktree = worktree_at(path.string());
  if (worktree && worktree->main) {
    return GitOutcome::failure("That is the repository itself, not a worktree. Open another folder instead.");
  }
  // git is given the folder the listing names, never the path as written: read from the
  // repository's folder, a relative path could name another worktree than the one looked at.
  std::error_code error;
  const fs::path folder = worktree ? worktree->path : fs::absolute(path, error);
  if (error) return GitOutcome::failure("That folder is not a worktree of this repository.");
  if (force) return worktree_remove_forcing(folder, worktree && worktree->locked ? 2 : 1);
  // Without force only what the check calls safe goes: git's own refusal knows nothing of commits
  // a detached HEAD or a submodule alone holds, and is bypassed for worktrees with submodules.
  const auto found = look_at(*this, path.string(), worktree);
  if (!found.check.safe) return GitOutcome::failure(kept_because(found));
  if (!metadata_readable(folder)) return worktree_remove_forcing(folder, 1);  // its folder is already gone
  auto modules = printed_path({"rev-parse", "--git-path", "modules"}, git_options(folder, 120));
  const bool has_modules =
      (modules && fs::is_directory(folder / *modules, error)) || !worktrees::submodule_paths(folder).empty();
  // git refuses a worktree with submodules unless forced. The look above is git's own (status with
  // every submodule change) and more, so forcing once then loses nothing; a status it could not
  // read leaves the refusal to git.
  return worktree_remove_forcing(folder, has_modules && found.status_read ? 1 : 0);
}

GitOutcome Git::worktree_prune() const { return run({"worktree", "prune"}); }

}  // namespace tovran::git

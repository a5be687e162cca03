#include "tovran-git/git.hpp"

namespace tovran::git {

proc::ExecResult Git::exec(const std::vector<std::string>& args, uint64_t seconds) const {
  return run_git(args, git_options(root_, seconds));
}

std::optional<std::string> Git::exec_raw(const std::vector<std::string>& args) const {
  return raw_output(args, git_options(root_, 120));
}

proc::ExecResult Git::exec_with_input(const std::vector<std::string>& args, const std::optional<std::string>& input,
                                      bool exact) const {
  auto options = git_options(root_, 120);
  options.exact_input = exact;
  return run_git(args, options, input);
}

proc::ExecResult Git::exec_paths(const std::vector<std::string>& args) const {
  auto options = git_options(root_, 120);
  return run_git(args, literal_paths(options));
}

std::optional<std::filesystem::path> Git::git_dir() const {
  if (git_dir_) return git_dir_;
  auto out = printed_path({"rev-parse", "--git-dir"}, git_options(root_, 120));
  if (!out) return std::nullopt;
  return root_ / *out;  // an absolute output replaces the root
}

std::optional<Git> Git::open(const std::string& folder) {
  // One run learns both folders; the git folder then costs status nothing at every call. Both
  // are the bytes git printed: a root read as text would name the folder's U+FFFD twin, and
  // every later call would act on that other repository.
  auto both = raw_output({"rev-parse", "--show-toplevel", "--absolute-git-dir"}, git_options(folder, 120));
  if (!both) return std::nullopt;
  std::string_view out = *both;
  if (out.ends_with('\n')) out.remove_suffix(1);
  const auto newline = out.find('\n');
  // A folder name holding a line feed makes the two lines ambiguous: ask for the root alone.
  if (newline != std::string_view::npos && out.find('\n', newline + 1) == std::string_view::npos) {
    const std::string_view root = out.substr(0, newline);
    const std::string_view git_dir = out.substr(newline + 1);
    if (root.starts_with('/') && git_dir.starts_with('/')) return Git(std::string(root), std::string(git_dir));
  }
  auto root = printed_path({"rev-parse", "--show-toplevel"}, git_options(folder, 120));
  if (!root) return std::nullopt;
  return Git(std::move(*root));
}

std::pair<GitOutcome, std::optional<Git>> Git::init(const std::string& folder) {
  auto result = run_git({"init"}, git_options(folder, 120));
  if (!succeeded(result)) return {GitOutcome::failure(trimmed(result.stderr_text)), std::nullopt};
  return {GitOutcome::success(trimmed(result.stdout_text)), open(folder)};
}

GitOutcome Git::run(const std::vector<std::string>& args) const { return outcome(exec(args)); }

GitOutcome Git::run_with_paths(std::vector<std::string> args, const std::vector<std::string>& paths) const {
  if (paths.empty()) return GitOutcome::failure("No paths were given.");
  args.insert(args.end(), paths.begin(), paths.end());
  return outcome(exec_paths(args));
}

GitOutcome Git::run_remote(const std::vector<std::string>& args, const EnvPairs& environment) const {
  auto options = git_options(root_, 120);
  for (const auto& [name, value] : environment) options.with_env(name, value);
  return outcome(run_git(args, options));
}

bool Git::has_ref(const std::string& name) const {
  return succeeded(exec({"show-ref", "--verify", "--quiet", "--end-of-options", name}));
}

}  // namespace tovran::git

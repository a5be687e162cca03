#include "tovran-git/git.hpp"

namespace tovran::git {

proc::ExecResult Git::exec(const std::vector<std::string>& args, uint64_t seconds) const {
  return proc::execute("git", args, git_options(root_, seconds));
}

proc::ExecResult Git::exec_with_input(const std::vector<std::string>& args, const std::optional<std::string>& input,
                                      bool exact) const {
  auto options = git_options(root_, 120);
  options.exact_input = exact;
  return proc::execute_with_input("git", args, options, input);
}

std::optional<Git> Git::open(const std::string& folder) {
  auto root = proc::execute("git", {"rev-parse", "--show-toplevel"}, git_options(folder, 120)).output();
  if (!root || root->empty()) return std::nullopt;
  return Git(std::move(*root));
}

std::pair<GitOutcome, std::optional<Git>> Git::init(const std::string& folder) {
  auto result = proc::execute("git", {"init"}, git_options(folder, 120));
  if (!succeeded(result)) return {GitOutcome::failure(trimmed(result.stderr_text)), std::nullopt};
  return {GitOutcome::success(trimmed(result.stdout_text)), open(folder)};
}

GitOutcome Git::run(const std::vector<std::string>& args) const { return outcome(exec(args)); }

GitOutcome Git::run_with_paths(std::vector<std::string> args, const std::vector<std::string>& paths) const {
  if (paths.empty()) return GitOutcome::failure("No paths were given.");
  args.insert(args.end(), paths.begin(), paths.end());
  return run(args);
}

GitOutcome Git::run_remote(const std::vector<std::string>& args, const EnvPairs& environment) const {
  auto options = git_options(root_, 120);
  for (const auto& [name, value] : environment) options.with_env(name, value);
  return outcome(proc::execute("git", args, options));
}

bool Git::has_ref(const std::string& name) const {
  return succeeded(exec({"show-ref", "--verify", "--quiet", "--end-of-options", name}));
}

}  // namespace tovran::git

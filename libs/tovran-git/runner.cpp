#include "tovran-git/runner.hpp"

#include <cstdlib>
#include <limits>

#include "tovran-git/parse.hpp"
#include "tovran-work/environment.hpp"
#include "tovran-work/text.hpp"

namespace tovran::git {

uint64_t config_count(const char* value) {
  if (value == nullptr || !text::is_valid_utf8(value)) return 0;
  const auto n = read_u64(text::trim(value));
  // The entry added for the child takes index n and the count becomes n + 1, which must fit.
  if (!n || *n == std::numeric_limits<uint64_t>::max()) return 0;
  return *n;
}

proc::ExecOptions git_options(const std::filesystem::path& root, uint64_t seconds) {
  proc::ExecOptions options;
  options.cwd = root.string();
  options.timeout = std::chrono::seconds(seconds);
  options.max_output = 8 * 1024 * 1024;
  const auto count = env_value("GIT_CONFIG_COUNT");
  const uint64_t n = config_count(count ? count->c_str() : nullptr);
  options.with_env("GIT_TERMINAL_PROMPT", "0");
  options.with_env("GIT_EDITOR", "true");
  options.with_env("GIT_OPTIONAL_LOCKS", "0");
  options.with_env("GIT_CONFIG_KEY_" + std::to_string(n), "core.fsmonitor");
  options.with_env("GIT_CONFIG_VALUE_" + std::to_string(n), "false");
  options.with_env("GIT_CONFIG_COUNT", std::to_string(n + 1));
  options.unset = stripped_variables();
  return options;
}

const std::vector<std::string>& stripped_variables() {
  static const std::vector<std::string> names{
      "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE",
      "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE", "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS",
      "GIT_REPLACE_REF_BASE", "GIT_PREFIX", "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE",
      "GIT_COMMON_DIR", "GIT_NO_LAZY_FETCH", "GIT_QUARANTINE_PATH", "GIT_LITERAL_PATHSPECS",
      "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"};
  return names;
}

proc::ExecOptions& literal_paths(proc::ExecOptions& options) { return options.with_env("GIT_LITERAL_PATHSPECS", "1"); }

bool holds_nul(std::string_view value) { return value.find('\0') != std::string_view::npos; }

proc::ExecResult run_git(const std::vector<std::string>& args, const proc::ExecOptions& options,
                         const std::optional<std::string>& input) {
  bool refused = options.cwd && holds_nul(*options.cwd);
  for (const auto& arg : args) refused = refused || holds_nul(arg);
  for (const auto& [name, value] : options.env) refused = refused || holds_nul(name) || holds_nul(value);
  if (refused) {
    proc::ExecResult result;
    result.stderr_text = kNulRefused;
    return result;
  }
  return input ? proc::execute_with_input("git", args, options, input) : proc::execute("git", args, options);
}

std::optional<std::string> raw_output(const std::vector<std::string>& args, proc::ExecOptions options) {
  std::string raw;
  options.on_stdout = [&raw](std::string_view bytes) { raw.append(bytes); };
  if (!succeeded(run_git(args, options))) return std::nullopt;
  return raw;
}

std::optional<Contents> whole_output(const std::vector<std::string>& args, proc::ExecOptions options) {
  const std::size_t cap = options.max_output;
  options.max_output = cap + 1;
  auto out = raw_output(args, std::move(options));
  if (!out) return std::nullopt;
  if (out->size() > cap) return Contents{{}, true};
  return Contents{std::move(*out), false};
}

std::optional<std::string> printed_path(const std::vector<std::string>& args, proc::ExecOptions options) {
  auto out = raw_output(args, std::move(options));
  if (out && out->ends_with('\n')) out->pop_back();
  if (!out || out->empty()) return std::nullopt;
  return out;
}

bool succeeded(const proc::ExecResult& result) { return result.code == 0 && !result.killed; }

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

GitOutcome outcome(proc::ExecResult result) {
  if (succeeded(result)) {
    std::string out = trimmed(result.stdout_text);
    if (out.empty()) out = trimmed(result.stderr_text);
    return GitOutcome::success(std::move(out));
  }
  std::string message = trimmed(result.stderr_text);
  if (message.empty()) message = trimmed(result.stdout_text);
  return {std::move(result.stdout_text), std::move(message), false};
}

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code error;
  (void)std::filesystem::status(path, error);
  return !error;
}

bool looks_like_option(std::string_view value) { return value.starts_with('-'); }

GitOutcome refused_option(std::string_view value) {
  return GitOutcome::failure("\"" + std::string(value) + "\" is not a revision: names beginning with \"-\" are refused.");
}

}  // namespace tovran::git

#pragma once

// What every git child shares: its options, and how a finished run becomes the result of a
// mutating operation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovran-git/records.hpp"
#include "tovran-proc/exec.hpp"

namespace tovran::git {

// The result of every mutating operation; failures travel here, never as exceptions.
struct GitOutcome {
  std::string output;
  std::optional<std::string> message;
  bool ok = false;

  static GitOutcome success(std::string output = {}) { return {std::move(output), std::nullopt, true}; }
  static GitOutcome failure(std::string message) { return {{}, std::move(message), false}; }
};

// GIT_CONFIG_COUNT as the next free configuration index: 0 for anything that is not a plain
// decimal count (absent, junk, negative, or too large to leave room for one more entry).
uint64_t config_count(const char* value);

// Working folder, time-out, output cap and the fixed environment of a git child.
proc::ExecOptions git_options(const std::filesystem::path& root, uint64_t seconds);

// Inherited variables no git child sees. A host started from inside a git hook carries GIT_DIR,
// GIT_INDEX_FILE and the like, which would send every command to that other repository; these
// are what "git rev-parse --local-env-vars" lists, less the configuration entries (GIT_CONFIG,
// GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT) a host sets on purpose. The global pathspec switches
// go too: they would turn a host's path into a pattern, or clash with literal_paths.
const std::vector<std::string>& stripped_variables();

// Every path the host gives names one file or folder; none is a pattern.
proc::ExecOptions& literal_paths(proc::ExecOptions& options);

// One git child. A value holding a NUL byte would reach git cut short (so "feature\0x" would
// name "feature"); such a run is refused without starting git, as a failed run whose standard
// error says why.
proc::ExecResult run_git(const std::vector<std::string>& args, const proc::ExecOptions& options,
                         const std::optional<std::string>& input = std::nullopt);

// Standard output as the bytes git printed, for output that names files: a name need not be
// UTF-8, and the runner's text would turn it into another file's name. Nothing when git failed.
std::optional<std::string> raw_output(const std::vector<std::string>& args, proc::ExecOptions options);
// Standard output as bytes, read to one byte past the output cap so that output the cap cut shows
// as too large rather than as whole. Nothing when git failed.
std::optional<Contents> whole_output(const std::vector<std::string>& args, proc::ExecOptions options);
// The one path git prints on a line of its own (rev-parse), as its bytes: only the final line
// feed goes, as a folder's name may begin or end in white space. Nothing when git failed or
// printed none.
std::optional<std::string> printed_path(const std::vector<std::string>& args, proc::ExecOptions options);

bool holds_nul(std::string_view value);
inline constexpr std::string_view kNulRefused = "A value holding a NUL byte was refused.";

GitOutcome outcome(proc::ExecResult result);

bool succeeded(const proc::ExecResult& result);

// Trimmed of Unicode white space.
std::string trimmed(std::string_view text);

// Whether the file or folder's metadata can be read, following links.
bool metadata_readable(const std::filesystem::path& path);

// Values that would reach a git command whose parser cannot be told where options end: a leading
// "-" would be read as an option (such as --output=<file>), so such a value is refused outright.
// Ref names and revisions never begin with "-".
bool looks_like_option(std::string_view value);
GitOutcome refused_option(std::string_view value);

}  // namespace tovran::git

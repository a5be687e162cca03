#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovran-work/cancel.hpp"
#include "tovran-work/environment.hpp"

namespace tovran::proc {

// The options of one child-process run.
struct ExecOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set over `environment`, later wins
  std::vector<std::string> unset;                        // names removed from `environment`
  // The environment the pairs are set over; empty: `Environment::current()` of the calling thread.
  EnvironmentRef environment;
  std::optional<std::string> cwd;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  std::size_t max_output = 8 * 1024 * 1024;  // per stream
  // Stops the run (SIGTERM to the child's group, SIGKILL after a grace). A run that takes one is
  // stopped the same way when the host exits; one without (git's: a write cut short would leave
  // the repository mid-operation) finishes on its own.
  std::optional<Cancel> cancel;
  // Standard input gets exactly the given bytes; by default a final "\n" is added when missing.
  bool exact_input = false;
  // Takes standard output as it arrives (the first `max_output` bytes, raw, on a thread of the
  // run) instead of `stdout_text`, so a long output is read while the child still writes it.
  std::function<void(std::string_view)> on_stdout;

  ExecOptions with_env(std::string name, std::string value) && {
    env.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  ExecOptions& with_env(std::string name, std::string value) & {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

inline constexpr std::size_t kOutputCap = 8 * 1024 * 1024;

// The outcome of one run. `code` is present only for a normal exit.
struct ExecResult {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int32_t> code;
  bool killed = false;

  // Standard output trimmed of Unicode white space when the child exited with 0 and was not
  // killed; nothing otherwise.
  std::optional<std::string> output() const;
};

// Runs a program directly (never through a shell); a name without "/" is looked up in PATH.
// A program that cannot start (missing, or refused for a NUL character) gives an empty result:
// no code, not killed.
ExecResult execute(const std::string& program, const std::vector<std::string>& args, const ExecOptions& options);
ExecResult execute_with_input(const std::string& program, const std::vector<std::string>& args,
                              const ExecOptions& options, const std::optional<std::string>& input);

}  // namespace tovran::proc

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovran-proc/exec.hpp"
#include "tovran-toolchain/types.hpp"

namespace tovran::toolchain {

// Runs one program directly (no shell) under the options and reports how it went.
using Runner = std::function<proc::ExecResult(const std::string& program, const std::vector<std::string>& args,
                                              const proc::ExecOptions& options)>;

// What toolchain and task providers may touch. Everything they read or run goes through here, so
// whoever makes the context decides it (tests hand in a recording runner and their own env).
struct ToolchainContext {
  std::filesystem::path home;
  std::shared_ptr<const Runner> runner;
  Cancel cancel;
  std::map<std::string, std::string> environment;
  Platform platform = live_platform();

  // The live machine: a snapshot of the process environment, HOME, `execute` and a fresh cancel.
  static ToolchainContext real();

  std::optional<std::string> env(const std::string& name) const;

  // Trimmed standard output of a successful run (exit 0, not killed); nothing otherwise.
  std::optional<std::string> try_exec(const std::string& program, const std::vector<std::string>& args) const;

  // The absolute folders of PATH in order. Empty and relative entries are dropped: they name
  // the current folder, which is often the project the user just opened, and a program found
  // there would run merely because the folder was opened.
  std::vector<std::filesystem::path> search_path() const;
};

// Whole milliseconds on the monotonic clock since `system_clock` was called.
using Clock = std::function<std::uint64_t()>;
Clock system_clock();

}  // namespace tovran::toolchain

#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "tovran-work/fd.hpp"

namespace tovran::lsp {

// A server process with our ends of its three standard streams.
struct Spawned {
  pid_t pid = -1;
  Fd input;
  Fd output;
  Fd error;
};

// Starts `path` (used as given: the caller resolved it) directly, never through a shell, in
// `cwd` with exactly `environment` ("NAME=value" entries). Gives the errno value on failure,
// including a failed change of folder or exec.
std::expected<Spawned, int> spawn_server(const std::string& path, const std::string& program_name,
                                         const std::vector<std::string>& args, const std::string& cwd,
                                         const std::vector<std::string>& environment);

// One child's exit, queried without collecting it so its pid stays ours until the final wait.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  enum class State { running, exited, unknown };

  State peek();
  // SIGKILL unless the exit was collected already, then collect it. Errors are ignored.
  void kill_and_reap();
  // Collects an exit that `peek` saw.
  void reap();
  bool reaped() const { return reaped_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace tovran::lsp

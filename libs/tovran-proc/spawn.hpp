#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovran-work/fd.hpp"

namespace tovran::proc {

using tovran::Fd;

// Both ends of a pipe, each close-on-exec so no other child inherits them.
struct Pipe {
  Fd read;
  Fd write;
};
std::expected<Pipe, int> make_pipe();

struct SpawnRequest {
  std::string program;  // a name without "/" is looked up in PATH (the child's PATH)
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // over the inherited environment, later wins
  bool piped_stdin = false;                               // otherwise the null device
  std::vector<std::string> unset;                         // names removed from the inherited environment
};

// A started child with our ends of its pipes.
struct Spawned {
  pid_t pid = -1;
  Fd stdin_pipe;  // empty unless piped_stdin
  Fd stdout_pipe;
  Fd stderr_pipe;
};

// Starts the program directly, never through a shell. Every failure, including one of exec
// itself, is reported here as an errno value, so a child that never ran is never waited for.
std::expected<Spawned, int> spawn(const SpawnRequest& request);

// The system's description of an errno value followed by " (os error N)".
std::string os_error_text(int error);

}  // namespace tovran::proc

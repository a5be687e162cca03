#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovran-work/environment.hpp"
#include "tovran-work/fd.hpp"

namespace tovran::proc {

using tovran::Fd;

// Both ends of a pipe, each close-on-exec so no other child inherits them.
struct Pipe {
  Fd read;
  Fd write;
};
std::expected<Pipe, int> make_pipe();

// Waits until `fd` is ready for `events`; false once `stop_fd` becomes readable (its write end
// was closed: whoever reads or writes is to stop) or polling fails.
bool wait_ready(int fd, short events, int stop_fd);

struct SpawnRequest {
  std::string program;  // a name without "/" is looked up in PATH (the child's PATH)
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // over `environment`, later wins
  bool piped_stdin = false;                               // otherwise the null device
  // The environment the pairs are set over; empty: `Environment::current()` of the caller.
  EnvironmentRef environment;
  std::vector<std::string> unset;  // names removed from the environment
};

// Why a child did not start: an errno value, or a request that was refused before any start.
struct SpawnError {
  int code = 0;
  std::string refusal;  // set when the request itself was refused
  // Which part the system refused, when it did: "The working folder could not be entered" or
  // "The program could not be started" (a missing folder and a missing program give one errno).
  std::string failed;

  // The refusal, or `failed`, ": " and the system's description of `code` followed by
  // " (os error N)".
  std::string text() const;
};

// A started child with our ends of its pipes.
struct Spawned {
  pid_t pid = -1;
  Fd stdin_pipe;  // empty unless piped_stdin
  Fd stdout_pipe;
  Fd stderr_pipe;
};

// Starts the program directly, never through a shell, as the leader of a process group of its
// own, so that a stop reaches whatever it started in turn (a descendant that left the group on
// purpose, a daemon in a session of its own, is not reached). Every failure, including one of
// exec itself, is reported here, so a child that never ran is never waited for. A NUL character
// in the program, an argument, the working folder or an environment pair would silently cut the
// value the kernel sees, so such a request is refused and nothing starts.
std::expected<Spawned, SpawnError> spawn(const SpawnRequest& request);

// Starts `path` as given (the caller resolved it) with `name` as argv[0], exactly `environment`
// ("NAME=value" entries), in `cwd` if given; standard input is a pipe when `piped_stdin`, else the
// null device; the leader of a new process group when `own_group`. The errno value on failure,
// including a failed change of folder or exec. The caller has refused NUL characters.
std::expected<Spawned, int> start_resolved(const std::string& path, const std::string& name,
                                           const std::vector<std::string>& args, const std::optional<std::string>& cwd,
                                           const std::vector<std::string>& environment, bool piped_stdin,
                                           bool own_group = false);

// The system's description of an errno value followed by " (os error N)".
std::string os_error_text(int error);

}  // namespace tovran::proc

#pragma once

#include <sys/types.h>

namespace tovran::proc::group {

// Sends `sig` to the process group that `leader` leads (every child the runner starts leads
// one). Only while the leader is unreaped: until then its pid, and so the group's number, names
// nobody else.
void signal(pid_t leader, int sig);

// Whether a live process other than `leader` is still in its group: the leader of a stopped run
// has exited, but what ignored its SIGTERM and let go of the pipes lingers on. Only while the
// leader is unreaped, so the group is still ours; true when that cannot be read.
bool others_left(pid_t leader);

// A stoppable one-shot run's child from its start until it is reaped. When the process exits,
// every group still in flight gets SIGTERM, as tasks' groups do, and no such run starts any more:
// the host leaves at once, and what it started does not go on without it.
class InFlight {
 public:
  // False once the process is exiting.
  static bool open();

  // A leader that comes in after the exit began is sent SIGTERM at once; none (-1) is not kept.
  explicit InFlight(pid_t leader);
  ~InFlight() { release(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Forgets the leader; called before it is reaped.
  void release();

 private:
  pid_t leader_;
};

}  // namespace tovran::proc::group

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

// A stoppable one-shot run's child from before its start until it is reaped. When the process
// exits, every group in flight gets SIGTERM, as tasks' groups do, and no such run starts any more:
// the host leaves at once, and what it started does not go on without it. The exit waits for the
// starts under way (a spawn returns promptly), so a child started as the exit begins is not missed.
class InFlight {
 public:
  // For a run that is not stoppable, nothing: it starts and ends as it would.
  explicit InFlight(bool stoppable);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // False once the process is exiting: the run starts nothing.
  bool open() const { return open_; }
  // Ends the start: keeps the child that leads the group (none: -1), sent SIGTERM at once when
  // the exit began meanwhile.
  void admit(pid_t leader);
  // Forgets the leader; called before it is reaped.
  void release();

 private:
  bool open_ = true;
  bool starting_;  // counted among the starts the exit waits for
  pid_t leader_ = -1;
};

}  // namespace tovran::proc::group

#include "tovran-proc/group.hpp"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace tovran::proc::group {

void signal(pid_t leader, int sig) {
  if (leader > 0) ::kill(-leader, sig);
}

namespace {

struct Flights {
  std::mutex mutex;
  std::set<pid_t> leaders;
  bool ending = false;
  // A process forked from this one inherits the set, but none of these children are its own.
  const pid_t owner = ::getpid();
};

// Kept until the process ends: runs in flight on detached threads outlive static destruction.
Flights& flights() {
  static auto* held = new Flights;
  return *held;
}

// The host may exit while blocking threads still wait on runs; their children go with it.
struct EndAtExit {
  ~EndAtExit() {
    Flights& f = flights();
    std::lock_guard lock(f.mutex);
    if (::getpid() != f.owner) return;
    f.ending = true;
    for (const pid_t leader : f.leaders) signal(leader, SIGTERM);
  }
};
const EndAtExit end_at_exit;

}  // namespace

bool InFlight::open() {
  Flights& f = flights();
  std::lock_guard lock(f.mutex);
  return !f.ending;
}

InFlight::InFlight(pid_t leader) : leader_(leader) {
  if (leader <= 0) return;
  Flights& f = flights();
  std::lock_guard lock(f.mutex);
  if (f.ending) {
    signal(leader, SIGTERM);
  } else {
    f.leaders.insert(leader);
  }
}

void InFlight::release() {
  if (leader_ <= 0) return;
  Flights& f = flights();
  std::lock_guard lock(f.mutex);
  f.leaders.erase(leader_);
  leader_ = -1;
}

}  // namespace tovran::proc::group

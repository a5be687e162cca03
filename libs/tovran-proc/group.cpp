#include "tovran-proc/group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tovran-work/fd.hpp"

namespace tovran::proc::group {

void signal(pid_t leader, int sig) {
  if (leader > 0) ::kill(-leader, sig);
}

namespace {

// The process group of a live process as /proc gives it ("pid (name) state ppid pgrp ..."); none
// for a zombie or a process that is gone.
std::optional<pid_t> live_group(const char* pid) {
  const Fd stat(::open(("/proc/" + std::string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(stat.get(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  const std::string_view line(buffer, static_cast<std::size_t>(n));
  // The name in parentheses may hold anything; the fields follow its last ")".
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
  std::string_view rest = line.substr(close + 2);
  if (rest.front() == 'Z' || rest.front() == 'X') return std::nullopt;
  for (int field = 0; field < 2; ++field) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  pid_t group = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), group).ec != std::errc{}) return std::nullopt;
  return group;
}

}  // namespace

bool others_left(pid_t leader) {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return true;
  const std::string own = std::to_string(leader);
  while (const dirent* entry = ::readdir(proc.get())) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9' || own == name) continue;
    if (live_group(name) == leader) return true;
  }
  return false;
}

namespace {

struct Flights {
  std::mutex mutex;
  std::condition_variable started;  // `starting` went down
  std::set<pid_t> leaders;
  std::size_t starting = 0;  // runs between their check and their child's admission
  bool ending = false;
  // A process forked from this one inherits the set, but none of these children are its own.
  const pid_t owner = ::getpid();
};

// Kept until the process ends: runs in flight on detached threads outlive static destruction.
Flights& flights() {
  static auto* held = new Flights;
  return *held;
}

// The host may exit while blocking threads still wait on runs; their children go with it. Starts
// under way finish first (the threads run on until the process is gone): each admits its child.
struct EndAtExit {
  ~EndAtExit() {
    Flights& f = flights();
    std::unique_lock lock(f.mutex);
    if (::getpid() != f.owner) return;
    f.ending = true;
    f.started.wait(lock, [&] { return f.starting == 0; });
    for (const pid_t leader : f.leaders) signal(leader, SIGTERM);
  }
};
const EndAtExit end_at_exit;

}  // namespace

InFlight::InFlight(bool stoppable) : starting_(stoppable) {
  if (!stoppable) return;
  Flights& f = flights();
  std::lock_guard lock(f.mutex);
  if (f.ending) {
    open_ = starting_ = false;
    return;
  }
  ++f.starting;
}

InFlight::~InFlight() {
  admit(-1);
  release();
}

void InFlight::admit(pid_t leader) {
  if (!starting_) return;
  starting_ = false;
  Flights& f = flights();
  std::lock_guard lock(f.mutex);
  --f.starting;
  f.started.notify_all();
  if (leader <= 0) return;
  if (f.ending) {
    signal(leader, SIGTERM);
    return;
  }
  f.leaders.insert(leader);
  leader_ = leader;
}

void InFlight::release() {
  if (leader_ <= 0) return;
  Flights& f = flights();
  std::lock_guard lock(f.mutex);
  f.leaders.erase(leader_);
  leader_ = -1;
}

}  // namespace tovran::proc::group

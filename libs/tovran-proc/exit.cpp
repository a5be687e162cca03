#include "tovran-proc/exit.hpp"

#include <pthread.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace tovran::proc {

namespace exit {

bool park_until_gone(pid_t pid) {
  siginfo_t info{};
  while (true) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (true) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

Peek peek(pid_t pid) {
  siginfo_t info{};
  while (true) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid != 0 ? Peek::exited : Peek::running;
    if (errno != EINTR) return Peek::lost;
  }
}

std::string thread_name(pid_t pid) {
  // Linux keeps 15 bytes of a thread name; the prefix matters more than the last digits.
  return ("tovran-exit-" + std::to_string(pid)).substr(0, 15);
}

namespace {

// Runs `done` with the outcome of the wait on a detached, named thread.
bool watch(pid_t pid, std::function<void(bool gone)> done) {
  try {
    std::thread([pid, done = std::move(done)] {
      ::pthread_setname_np(::pthread_self(), thread_name(pid).c_str());
      try {
        done(park_until_gone(pid));
      } catch (...) {
        // A watch that cannot report leaves its waiter to notice the exit on its own.
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

bool notify(pid_t pid, std::function<void()> action) {
  return watch(pid, [action = std::move(action)](bool gone) {
    if (gone) action();
  });
}

}  // namespace exit

ExitWatch ExitWatch::start(pid_t pid) {
  auto state = std::make_shared<State>();
  const bool started = exit::watch(pid, [state](bool) {
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
  });
  if (!started) {
    state->ended = true;
    state->started = false;
  }
  return ExitWatch(std::move(state));
}

void ExitWatch::park(std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return;
  std::unique_lock lock(state_->mutex);
  if (!state_->started) {
    // Without a watch thread there is nothing to wake us: poll in short slices rather than spin.
    state_->changed.wait_for(lock, std::min<std::chrono::nanoseconds>(limit, std::chrono::milliseconds(10)));
    return;
  }
  state_->changed.wait_for(lock, limit, [&] { return state_->ended; });
}

}  // namespace tovran::proc

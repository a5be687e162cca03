#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovran::proc {

namespace exit {

// Waits for the child and reaps it; nothing when it cannot be waited for.
std::optional<int> reap(pid_t pid);

// Whether the child has exited, without reaping it: while it is unreaped its pid, and the process
// group it leads, name nothing else. A child that cannot be checked (someone else reaped it) is
// lost: its pid may already name another process, so it gets no signal any more.
enum class Peek { running, exited, lost };
Peek peek(pid_t pid);

// Blocks until the process has exited without reaping it, so its owner can still read its
// status. False when the process cannot be waited for.
bool park_until_gone(pid_t pid);

// Starts the exit-watch thread of a child; `action` runs on it once the child has exited.
// False when the thread could not be started.
bool notify(pid_t pid, std::function<void()> action);

// "tovran-exit-" and as many digits of the pid as a thread name can hold.
std::string thread_name(pid_t pid);

}  // namespace exit

// Lets a waiting thread sleep until a child exits, instead of polling it.
class ExitWatch {
 public:
  // Starts the watch thread; the caller keeps owning and reaping the child.
  static ExitWatch start(pid_t pid);

  // Waits at most `limit`; returns early once the child has gone (and at once after that).
  void park(std::chrono::nanoseconds limit);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;    // the watch thread is done, for whatever reason
    bool started = true;   // false when no thread could be started
  };
  explicit ExitWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tovran::proc

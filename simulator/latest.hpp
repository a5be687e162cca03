#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tovran::simulator {

// A request for a queue of which only the latest counts: the screen changed, the capture is wanted
// on or off. Requests may come far faster than the queue runs them, and the queue may be held up
// for long (an encode waits on an output the host reads nothing of), so one made while another
// still waits takes its place: a single task waits, and it runs with the value last asked for. A
// request without a value of its own puts the default.
template <class T = std::monostate>
class Latest {
 public:
  // Keeps `value` in place of one still waiting; true when none was waiting: the caller queues one
  // task that runs take()'s.
  bool put(T value = {}) {
    std::lock_guard guard(lock_);
    const bool started = !waiting_;
    waiting_ = std::move(value);
    return started;
  }

  // The value last put, leaving none waiting.
  T take() {
    std::lock_guard guard(lock_);
    return *std::exchange(waiting_, std::nullopt);
  }

 private:
  std::mutex lock_;
  std::optional<T> waiting_;
};

}  // namespace tovran::simulator

#pragma once

// A source of numbers for pull lines, shared by the line's own tests and the frame's test addon.
// A take can be held until released, so a look stays running meanwhile.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tovran::node::testing {

class Numbers {
 public:
  void put(int value) {
    std::unique_lock lock(mutex_);
    values_.push_back(value);
    auto signal = std::exchange(on_ready_, nullptr);
    lock.unlock();
    if (signal) signal();
  }

  // Runs `signal` once, as soon as a value is there (at once when one is).
  void when_ready(std::move_only_function<void()> signal) {
    std::unique_lock lock(mutex_);
    if (values_.empty()) {
      on_ready_ = std::move(signal);
      return;
    }
    lock.unlock();
    signal();
  }

  // The next value, if any; while held, waits for the release first.
  std::optional<int> take() {
    std::unique_lock lock(mutex_);
    holding_ = hold_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    holding_ = false;
    if (values_.empty()) return std::nullopt;
    const int value = values_.front();
    values_.pop_front();
    return value;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void wait_holding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> values_;
  std::move_only_function<void()> on_ready_;
  bool hold_ = false;
  bool holding_ = false;  // a take waits for its release
};

}  // namespace tovran::node::testing

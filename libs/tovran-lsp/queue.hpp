#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace tovran::lsp {

// A bounded queue between threads whose two ends can each go away. The sending side blocks
// while the queue is full (back-pressure) or tries without waiting; the receiving side waits with
// a deadline. Ends "go" explicitly, because the threads that hold them are detached and outlive
// any single owner.
template <class T>
class Queue {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Put { ok, full, gone };

  explicit Queue(std::size_t bound) : bound_(bound) {}

  // Blocks while the queue is full; false once the receiving end is gone (or sending was closed).
  bool put(T value) {
    std::unique_lock lock(mutex_);
    has_room_.wait(lock, [&] { return receiver_gone_ || senders_gone_ || items_.size() < bound_; });
    if (receiver_gone_ || senders_gone_) return false;
    items_.push_back(std::move(value));
    has_items_.notify_one();
    signal_after(lock);
    return true;
  }

  // Takes `value` only when it gives `ok`, so a value that found no room stays the caller's.
  Put try_put(T& value) {
    std::unique_lock lock(mutex_);
    if (receiver_gone_ || senders_gone_) return Put::gone;
    if (items_.size() >= bound_) return Put::full;
    items_.push_back(std::move(value));
    has_items_.notify_one();
    signal_after(lock);
    return Put::ok;
  }

  // Runs `signal` once, as soon as a value can be taken (at once when one can), so the receiver
  // can wait without a thread. A later call replaces a signal not yet run.
  void when_ready(std::move_only_function<void()> signal) {
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        on_ready_ = std::move(signal);
        return;
      }
    }
    signal();
  }

  // The next value, waiting until the deadline (Clock::time_point::max() waits on). Nothing on
  // time-out, and nothing at once when the sending side is gone and everything was taken.
  std::optional<T> take_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !items_.empty() || senders_gone_; };
    if (deadline == Clock::time_point::max()) {
      has_items_.wait(lock, ready);
    } else if (!ready() && (deadline <= Clock::now() || !has_items_.wait_until(lock, deadline, ready))) {
      // A wait whose time is already over looks without sleeping: a timed sleep that ends at once
      // still cost the caller tens of microseconds.
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    // A sender waiting on a full queue is woken once half of it has room, not for every value
    // taken: a receiver slower than its sender paid a wake-up for each value.
    if (items_.size() == bound_ / 2 || items_.empty()) has_room_.notify_all();
    return value;
  }

  // No more values will come; the receiver drains what is queued.
  void close_sending() {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
    has_items_.notify_all();
    has_room_.notify_all();
  }

  // Nobody will take values any more; waiting senders are released and later puts refused.
  void close_receiving() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
    has_room_.notify_all();
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // Runs the waiting signal once the lock is let go.
  void signal_after(std::unique_lock<std::mutex>& lock) {
    if (!on_ready_) return;
    auto signal = std::exchange(on_ready_, nullptr);
    lock.unlock();
    signal();
  }

  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable has_items_;
  std::condition_variable has_room_;
  std::deque<T> items_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  std::move_only_function<void()> on_ready_;
};

// A deadline `wait` from now; a wait too long to represent waits without limit.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds wait) {
  const auto now = std::chrono::steady_clock::now();
  if (wait.count() < 0) return now;
  if (wait > std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now)) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + wait;
}

}  // namespace tovran::lsp

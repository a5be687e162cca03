#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tovran::proc {

// A queue between threads, bounded for senders that may wait: they block while it is full,
// which passes the back-pressure on to whatever feeds them.
template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Channel(std::size_t bound) : bound_(bound) {}

  // Blocks while the channel is full; false once it is closed.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    has_room_.wait(lock, [&] { return closed_ || items_.size() < bound_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    has_items_.notify_one();
    signal_after(lock);
    return true;
  }

  // Never blocks and never drops: the value may go past the bound. Values sent this way keep
  // their order among everything else sent.
  void send_now(T value) {
    std::unique_lock lock(mutex_);
    items_.push_back(std::move(value));
    has_items_.notify_one();
    signal_after(lock);
  }

  // Puts a value that was taken back at the head, ahead of everything queued.
  void send_now_front(T value) {
    std::unique_lock lock(mutex_);
    items_.push_front(std::move(value));
    has_items_.notify_one();
    signal_after(lock);
  }

  // Drops the value when the channel is full.
  bool try_send(T value) {
    std::unique_lock lock(mutex_);
    if (closed_ || items_.size() >= bound_) return false;
    items_.push_back(std::move(value));
    has_items_.notify_one();
    signal_after(lock);
    return true;
  }

  // Waits until a value arrives or the deadline passes (Clock::time_point::max() waits on).
  std::optional<T> receive_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return receive_locked(lock, deadline, wakes_);
  }

  // The same, but also ends with nothing once `wake` is called after `wakes()` gave `since`.
  std::optional<T> receive_until(Clock::time_point deadline, std::uint64_t since) {
    std::unique_lock lock(mutex_);
    return receive_locked(lock, deadline, since);
  }

  std::uint64_t wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }

  // Ends the waits of every receiver without a value.
  void wake() {
    std::unique_lock lock(mutex_);
    ++wakes_;
    has_items_.notify_all();
    signal_after(lock);
  }

  // Runs `signal` once, at the next send or wake (at once when a value is queued), so a receiver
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

  // Takes everything queued now, without waiting.
  std::deque<T> drain() {
    std::lock_guard lock(mutex_);
    std::deque<T> out = std::exchange(items_, {});
    has_room_.notify_all();
    return out;
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return pop();
  }

  // Releases blocked senders; later sends are refused. Values already queued stay receivable.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    has_room_.notify_all();
  }

 private:
  // Runs the waiting signal once the lock is let go.
  void signal_after(std::unique_lock<std::mutex>& lock) {
    if (!on_ready_) return;
    auto signal = std::exchange(on_ready_, nullptr);
    lock.unlock();
    signal();
  }

  std::optional<T> receive_locked(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, std::uint64_t since) {
    const auto ready = [&] { return !items_.empty() || wakes_ != since; };
    if (deadline == Clock::time_point::max()) {
      has_items_.wait(lock, ready);
    } else if (!has_items_.wait_until(lock, deadline, ready)) {
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    return pop();
  }

  T pop() {
    T value = std::move(items_.front());
    items_.pop_front();
    if (items_.size() < bound_) has_room_.notify_one();
    return value;
  }

  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable has_items_;
  std::condition_variable has_room_;
  std::deque<T> items_;
  bool closed_ = false;
  std::uint64_t wakes_ = 0;
  std::move_only_function<void()> on_ready_;
};

}  // namespace tovran::proc

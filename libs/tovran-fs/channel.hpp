#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovran::fs {

// An unbounded multi-producer channel. It closes for the receiver when the last sender is gone,
// and a send fails once the receiver is gone, so either side learns that the other has left.
template <class T>
class Channel {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver = true;
    std::move_only_function<void()> on_ready;  // run once by the next send

    // Takes the waiting signal for running after the lock (the caller holds it).
    std::move_only_function<void()> take_signal() { return std::exchange(on_ready, nullptr); }
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->ready.notify_all();
    }

    // False when nobody will ever receive it.
    bool send(T value) const {
      std::move_only_function<void()> signal;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver) return false;
        state_->queue.push_back(std::move(value));
        state_->ready.notify_one();
        signal = state_->take_signal();
      }
      if (signal) signal();
      return true;
    }

   private:
    std::shared_ptr<State> state_;
  };

  struct Received {
    std::optional<T> value;
    bool closed = false;  // every sender is gone and nothing is left
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      state_->queue.clear();
    }

    // Waits until `deadline`, or without limit when there is none.
    Received receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
      std::unique_lock lock(state_->mutex);
      const auto arrived = [&] { return !state_->queue.empty() || state_->senders == 0; };
      if (deadline) {
        // A wait whose time is already over looks without sleeping: a timed sleep that ends at
        // once still cost the caller tens of microseconds.
        if (*deadline > std::chrono::steady_clock::now()) state_->ready.wait_until(lock, *deadline, arrived);
      } else {
        state_->ready.wait(lock, arrived);
      }
      Received r;
      if (!state_->queue.empty()) {
        r.value.emplace(std::move(state_->queue.front()));
        state_->queue.pop_front();
      } else {
        r.closed = state_->senders == 0;
      }
      return r;
    }

    // Runs `signal` once, as soon as a value is there (at once when one is), so a receiver can
    // wait without a thread. A later call replaces a signal not yet run.
    void when_ready(std::move_only_function<void()> signal) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) {
          state_->on_ready = std::move(signal);
          return;
        }
      }
      signal();
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> open() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tovran::fs

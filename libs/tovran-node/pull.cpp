#include "tovran-node/pull.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "tovran-node/runtime.hpp"
#include "tovran-work/error.hpp"

namespace tovran::node {

PullClock::time_point pull_deadline(std::chrono::milliseconds wait) {
  const auto now = PullClock::now();
  return now + std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0), std::chrono::hours(24 * 365));
}

bool PullLine::look_at_call(Waiting& pull, bool ended) {
  {
    std::lock_guard lock(mutex_);
    if (!line_.empty() || draining_ || held_elsewhere(pull.owner)) return false;
    if (auto it = unsettled_.find(pull.owner); it != unsettled_.end()) return false;
    // Looks the way the drain does, so the two never take at once.
    draining_ = true;
    more_ = false;
  }
  std::optional<PullClock::time_point> again;
  // A pull whose wait is over at its call (a wait of 0) still looks as a live one does first: its
  // end takes only what a source kept for the end of a wait, and a value waiting now is its own.
  bool settled = pull.look(again);
  if (!settled && ended) {
    pull.end(true);
    settled = true;
  }
  bool asked = false;
  {
    std::lock_guard lock(mutex_);
    draining_ = false;
    asked = more_;
  }
  // A signal or a pull that joined meanwhile found the look busy and left it to us.
  if (asked) drain_soon();
  return settled;
}

void PullLine::join(std::shared_ptr<Waiting> pull, PullClock::time_point deadline) {
  auto rt = runtime::current();
  if (!rt) throw Error("The module's runtime is not running.");
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // Pulls made under a runtime that has since shut down had no environment left to settle in.
    if (runtime_.lock() != rt) {
      line_.clear();
      unsettled_.clear();
      holder_ = nullptr;
      held_ = 0;
      again_.reset();
      runtime_ = rt;
    }
    line_.push_back(pull);
    ++unsettled_[pull->owner];
    first = line_.size() == 1;
  }
  auto stop = run_at(rt, deadline, [self = shared_from_this(), pull] { self->expire(pull); });
  {
    std::lock_guard lock(mutex_);
    if (std::find(line_.begin(), line_.end(), pull) != line_.end()) pull->stop_timer = std::move(stop);
  }
  // A pull behind others waits for its turn; the first one looks at once.
  if (first) drain_soon();
}

void PullLine::signal() {
  {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }
  drain_soon();
}

void PullLine::cut() {
  {
    std::lock_guard lock(mutex_);
    if (line_.empty()) return;
    for (auto& pull : line_) pull->expired = true;
  }
  drain_soon();
}

void PullLine::settled(const void* owner) {
  std::lock_guard lock(mutex_);
  auto it = unsettled_.find(owner);
  if (it == unsettled_.end()) return;  // its environment left, or the runtime changed
  if (--it->second == 0) unsettled_.erase(it);
}

void PullLine::leave(const void* owner) {
  std::vector<std::shared_ptr<Waiting>> left;
  std::vector<std::move_only_function<void()>> stops;
  bool head_changed = false;
  {
    std::lock_guard lock(mutex_);
    unsettled_.erase(owner);
    for (auto it = line_.begin(); it != line_.end();) {
      if ((*it)->owner != owner) {
        ++it;
        continue;
      }
      if (it == line_.begin() && draining_) {
        // A look at it may be running: the drain ends it next, and its end takes nothing.
        (*it)->expired = true;
        ++it;
        continue;
      }
      head_changed = head_changed || it == line_.begin();
      if ((*it)->stop_timer) stops.push_back(std::move((*it)->stop_timer));
      left.push_back(std::move(*it));
      it = line_.erase(it);
    }
    head_changed = head_changed && !line_.empty();
  }
  for (auto& stop : stops) stop();
  for (auto& pull : left) pull->end(false);
  if (head_changed) drain_soon();
}

std::uint64_t PullLine::hold(const void* owner, std::optional<std::uint64_t> order) {
  std::lock_guard lock(mutex_);
  holder_ = owner;
  ++held_;
  return order ? *order : ++taken_;
}

bool PullLine::let_go_of_one(const void* owner) {
  // Values held under a runtime that has since shut down were dropped with its line.
  if (held_ == 0 || holder_ != owner) return false;
  if (--held_ > 0) return false;
  holder_ = nullptr;
  return true;
}

void PullLine::reached(const void* owner) {
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    // Pulls of other environments may take again.
    waiting = let_go_of_one(owner) && !line_.empty();
  }
  if (waiting) drain_soon();
}

void PullLine::give_back(const void* owner, std::uint64_t order, std::shared_ptr<void> value) {
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    auto at = std::upper_bound(given_back_.begin(), given_back_.end(), order,
                               [](std::uint64_t o, const Back& back) { return o < back.order; });
    given_back_.insert(at, Back{order, std::move(value)});
    let_go_of_one(owner);
    // Once its holder let go of all, any pull may take it; before, only one of the holder's own.
    waiting = !line_.empty() && !held_elsewhere(line_.front()->owner);
  }
  if (waiting) drain_soon();
}

std::optional<PullLine::Back> PullLine::take_given_back() {
  std::lock_guard lock(mutex_);
  if (given_back_.empty()) return std::nullopt;
  Back back = std::move(given_back_.front());
  given_back_.pop_front();
  return back;
}

void PullLine::drain_soon() {
  if (auto rt = runtime::current()) post_runtime(rt, [self = shared_from_this()] { self->drain(); });
}

void PullLine::expire(const std::shared_ptr<Waiting>& pull) {
  std::unique_lock lock(mutex_);
  auto at = std::find(line_.begin(), line_.end(), pull);
  if (at == line_.end()) return;  // settled before its time ran out
  if (at != line_.begin() && !draining_) {
    // Only the first pull ever takes from the source, so one further back ends with nothing.
    // While a look runs, the pull ahead may be settling: this one is then marked, and the drain
    // ends it as the new first pull (with a last look) or, still behind, with nothing.
    line_.erase(at);
    lock.unlock();
    pull->end(false);
    return;
  }
  // The first pull ends where every look happens, so it never overlaps one.
  pull->expired = true;
  lock.unlock();
  drain();
}

void PullLine::drain() {
  std::unique_lock lock(mutex_);
  if (draining_) {
    more_ = true;
    return;
  }
  draining_ = true;
  std::optional<PullClock::time_point> again;
  bool held = false;  // the first pull waits for another environment's values to reach it
  for (;;) {
    more_ = false;
    if (line_.empty()) break;
    std::shared_ptr<Waiting> head = line_.front();
    const bool expired = head->expired;
    held = held_elsewhere(head->owner);
    // Its holder's letting go drains again.
    if (held && !expired) break;
    lock.unlock();
    again.reset();
    bool settled = true;
    if (expired) {
      // Nothing newer may go to it while an older value may still come back.
      head->end(!held);
    } else {
      settled = head->look(again);
    }
    lock.lock();
    if (settled) {
      // Other paths only take pulls from further back, or empty a line whose runtime has gone.
      if (!line_.empty() && line_.front() == head) line_.pop_front();
      auto stop = std::move(head->stop_timer);
      lock.unlock();
      if (stop) stop();
      lock.lock();
      continue;
    }
    if (!more_ && !head->expired) break;
  }
  draining_ = false;
  std::vector<std::shared_ptr<Waiting>> behind;  // ran out of time while a look ran
  for (auto it = line_.empty() ? line_.end() : std::next(line_.begin()); it != line_.end();) {
    if ((*it)->expired) {
      behind.push_back(std::move(*it));
      it = line_.erase(it);
    } else {
      ++it;
    }
  }
  if (!behind.empty()) {
    lock.unlock();
    for (auto& pull : behind) pull->end(false);
    lock.lock();
  }
  if (line_.empty() || held) return;
  if (again) {
    if (!again_ || *again < *again_) {
      again_ = again;
      lock.unlock();
      look_again_at(*again);
    }
    return;
  }
  if (armed_ || !arm_) return;
  armed_ = true;
  lock.unlock();
  arm_([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->signal();
  });
}

void PullLine::look_again_at(PullClock::time_point when) {
  auto rt = runtime::current();
  if (!rt) return;
  run_at(rt, when, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      self->again_.reset();
    }
    self->drain();
  });
}

}  // namespace tovran::node

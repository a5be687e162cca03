#pragma once

// Pulls that wait for events without holding a thread. A pull joins its source's line at the JS
// call; the source signals the line once when something may be there for the pull first in line,
// and each pull's own timer on the module's runtime ends its wait. Values go to the pulls in the
// order they joined; every pull settles within its own wait, however many are waiting. A pull
// that finds its value there at its call takes it there, without a turn through the runtime (its
// promise still settles on a later turn of its thread's loop).
//
// A value taken is held by its environment until it reaches JS there, or comes back when it
// cannot (the environment went, or its settle failed); meanwhile no other environment's pull
// takes anything. So a value that comes back is the oldest there is, and goes to the next pull
// first: every thread sees its pulls' values in the order the source gave them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tovran::node {

using PullClock = std::chrono::steady_clock;
class Runtime;

// What one look at a source found: a value settles the pull. Without one the pull waits for the
// source's signal, or, with `again`, looks again at that time instead (a source that gathers
// changes for a moment before it hands them out).
template <class T>
struct Taken {
  std::optional<T> value;
  std::optional<PullClock::time_point> again;
};

// A pull between its call and its settling, seen by its line.
class Waiting {
 public:
  explicit Waiting(const void* owner) : owner(owner) {}
  virtual ~Waiting() = default;
  // Looks at the source for the pull first in line; true once it settled the pull.
  virtual bool look(std::optional<PullClock::time_point>& again) = 0;
  // Settles at the end of the wait: the pull first in line takes a last look at the source, any
  // other settles with nothing.
  virtual void end(bool first) = 0;

  // The environment whose call it is; its pulls leave the line when it goes.
  const void* const owner;
  // Guarded by the line's mutex.
  bool expired = false;
  std::move_only_function<void()> stop_timer;
};

class PullLine : public std::enable_shared_from_this<PullLine> {
 public:
  // `arm(signal)` asks the source to run `signal` once, as soon as it may hold something (at once
  // when it already does). Without one, pulls only wait out their time.
  using Arm = std::function<void(std::move_only_function<void()> signal)>;
  explicit PullLine(Arm arm = {}) : arm_(std::move(arm)) {}

  // Looks for a pull on the JS thread at its call, when nothing would be served before it: no
  // pull in line, none of its own environment's still on its way there, and no value held by
  // another environment. True once it settled the pull (with what it took, or, when `ended`, at
  // the end of a wait already over). Otherwise the pull joins.
  bool look_at_call(Waiting& pull, bool ended);
  // Joins the line (on the JS thread, so the line keeps the order of the calls) and starts the
  // pull's timer. Throws when the runtime is not running; the pull has not joined then.
  void join(std::shared_ptr<Waiting> pull, PullClock::time_point deadline);
  // A pull that joined has been handed to its environment (queued there behind its earlier
  // pulls), or was given up with it.
  void settled(const void* owner);
  // The environment `owner` is gone: its pulls leave the line at once and take nothing.
  void leave(const void* owner);

  // A pull of `owner` took a value, during a look: the value given back with `order`, or a fresh
  // one from the source. Gives the value's place in the source's order.
  std::uint64_t hold(const void* owner, std::optional<std::uint64_t> order = std::nullopt);
  // A value `owner` held reached JS there.
  void reached(const void* owner);
  // A value `owner` held never reached JS there: the next pull takes it before anything newer.
  // Every pull of one line takes values of one type.
  void give_back(const void* owner, std::uint64_t order, std::shared_ptr<void> value);
  struct Back {
    std::uint64_t order = 0;
    std::shared_ptr<void> value;
  };
  // The oldest value given back, if any (during a look).
  std::optional<Back> take_given_back();
  // The source may hold something: the pull first in line looks (on the runtime).
  void signal();
  // Ends the wait of every pull in line now, as if their time had run out.
  void cut();

 private:
  void expire(const std::shared_ptr<Waiting>& pull);
  void drain();
  void drain_soon();
  void look_again_at(PullClock::time_point when);
  // Whether a value another environment holds keeps `owner`'s pulls from taking. Under the mutex.
  bool held_elsewhere(const void* owner) const { return held_ > 0 && holder_ != owner; }
  // Under the mutex; true once `owner` holds nothing more.
  bool let_go_of_one(const void* owner);

  Arm arm_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Waiting>> line_;
  std::weak_ptr<Runtime> runtime_;  // the one the pulls in line were made under
  bool draining_ = false;
  bool more_ = false;   // asked to look again while a look ran
  bool armed_ = false;  // the source holds our signal
  std::optional<PullClock::time_point> again_;  // a look is due then
  // Per environment, its pulls that joined and have not settled there yet: a pull looking at its
  // call must not settle before them.
  std::unordered_map<const void*, std::size_t> unsettled_;
  // Values taken and not yet in JS: only one environment at a time holds any.
  const void* holder_ = nullptr;
  std::size_t held_ = 0;
  std::uint64_t taken_ = 0;  // values taken from the source so far, for their order
  std::deque<Back> given_back_;  // oldest first
};

// A deadline `wait` from now; a wait too long to represent is cut to a year.
PullClock::time_point pull_deadline(std::chrono::milliseconds wait);

}  // namespace tovran::node

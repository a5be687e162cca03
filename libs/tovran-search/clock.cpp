#include "tovran-search/clock.hpp"

#include <atomic>

namespace tovran::search {

namespace {
std::atomic<Duration::rep> skew{0};
// The instant the held clock shows; zero while it runs.
std::atomic<Duration::rep> held_at{0};

Duration::rep running() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

Instant now() {
  const auto held = held_at.load(std::memory_order_acquire);
  return Instant(Duration(held ? held : running() + skew.load(std::memory_order_relaxed)));
}

void advance_clock(Duration by) {
  if (held_at.load(std::memory_order_acquire)) held_at.fetch_add(by.count(), std::memory_order_acq_rel);
  else skew.fetch_add(by.count(), std::memory_order_relaxed);
}

void hold_clock(bool held) {
  const auto at = held_at.load(std::memory_order_acquire);
  if (held && !at) {
    held_at.store(running() + skew.load(std::memory_order_relaxed), std::memory_order_release);
  } else if (!held && at) {
    // Runs on from where it stood, never back.
    skew.store(at - running(), std::memory_order_relaxed);
    held_at.store(0, std::memory_order_release);
  }
}

}  // namespace tovran::search

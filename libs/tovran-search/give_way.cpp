#include "tovran-search/give_way.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tovran::search {

namespace {

struct Running {
  std::atomic<unsigned> count{0};
  std::mutex mutex;
  std::condition_variable idle;
};
// Never destroyed: build and re-listing threads are never joined and may outlive static
// destruction at exit.
Running& running_searches() {
  static auto* running = new Running;
  return *running;
}

}  // namespace

SearchRunning::SearchRunning() { running_searches().count.fetch_add(1, std::memory_order_acq_rel); }

SearchRunning::~SearchRunning() {
  if (running_searches().count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lock(running_searches().mutex);
    running_searches().idle.notify_all();
  }
}

void wait_for_searches(Instant until, const Cancel& cancel) {
  auto& running = running_searches();
  if (running.count.load(std::memory_order_acquire) == 0 || cancel.is_cancelled()) return;
  // The test clock may run ahead of the real one; the wait is counted in real time from here.
  const Duration left = until - now();
  if (left <= Duration::zero()) return;
  std::unique_lock lock(running.mutex);
  running.idle.wait_for(lock, left, [&] {
    return running.count.load(std::memory_order_acquire) == 0 || cancel.is_cancelled();
  });
}

void wake_given_way() {
  auto& running = running_searches();
  std::lock_guard lock(running.mutex);
  running.idle.notify_all();
}

GiveWay give_way_for(Duration most, Cancel cancel) {
  return [until = now() + most, cancel = std::move(cancel)] { wait_for_searches(until, cancel); };
}

}  // namespace tovran::search

#include "tovran-search/workers.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace tovran::search {

namespace {

constexpr auto PARKED_FOR = std::chrono::seconds(30);

struct Job {
  const std::function<void()>* work;
  unsigned running = 0;
  std::exception_ptr error{};  // the first a run threw, thrown again to the caller
};

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;      // a run was queued
  std::condition_variable finished;  // a run ended
  std::deque<Job*> queued;           // one entry per run asked for and not yet picked up
  unsigned parked = 0;
  void (*chore)() = nullptr;  // the latest one asked of every parked thread
  unsigned chore_round = 0;   // counts the chores asked for

  void serve() {
    std::unique_lock lock(mutex);
    unsigned chores_done = chore_round;  // a thread started after a chore owes none
    for (;;) {
      ++parked;
      const bool got =
          wake.wait_for(lock, PARKED_FOR, [&] { return !queued.empty() || chores_done != chore_round; });
      --parked;
      if (!got) return;
      if (chores_done != chore_round) {
        chores_done = chore_round;
        auto* const owed = chore;
        lock.unlock();
        owed();
        lock.lock();
        continue;
      }
      Job* job = queued.front();
      queued.pop_front();
      ++job->running;
      lock.unlock();
      std::exception_ptr error;
      try {
        (*job->work)();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error && !job->error) job->error = std::move(error);
      if (--job->running == 0) finished.notify_all();
    }
  }
};

// Never destroyed: parked threads may outlive static destruction at exit.
Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

}  // namespace

void run_on_parked_threads(void (*chore)()) {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.parked == 0) return;
  p.chore = chore;
  ++p.chore_round;
  p.wake.notify_all();
}

void run_on_workers(unsigned n, const std::function<void()>& work) {
  auto& p = pool();
  Job job{&work};
  if (n > 1) {
    std::lock_guard lock(p.mutex);
    for (unsigned i = 1; i < n; ++i) p.queued.push_back(&job);
    // Parked threads may already be promised to another caller's queued runs.
    const std::size_t wanted = p.queued.size();
    for (std::size_t have = p.parked; have < wanted; ++have) {
      try {
        std::thread([&p] { p.serve(); }).detach();
      } catch (const std::system_error&) {
        break;  // fewer threads only means slower: `work` claims whatever the others would have
      }
    }
    // One parked thread per run: waking them all had the rest queue on the mutex to find nothing.
    for (unsigned i = 1; i < n; ++i) p.wake.notify_one();
  }
  // The other runs use `job` on this frame: they end before what the caller's run threw leaves it.
  std::exception_ptr error;
  try {
    work();
  } catch (...) {
    error = std::current_exception();
  }
  std::unique_lock lock(p.mutex);
  std::erase(p.queued, &job);
  p.finished.wait(lock, [&] { return job.running == 0; });
  if (!error) error = job.error;
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

}  // namespace tovran::search

#include "tovran-search/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tovran::search {
namespace {

// Each run waits (a bounded time) until `n` runs have started: true when they all ran at once.
struct AllAtOnce {
  explicit AllAtOnce(unsigned n) : n(n) {}
  void run() {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    started.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (started.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ended.fetch_add(1);
  }
  unsigned n;
  std::atomic<unsigned> started{0}, ended{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
};

TEST(RunOnWorkers, RunsOnThatManyThreadsAtOnceAndReturnsAfterAllOfThem) {
  for (unsigned n : {1u, 2u, 5u}) {
    AllAtOnce runs(n);
    run_on_workers(n, [&] { runs.run(); });
    EXPECT_EQ(runs.ended.load(), n);
    EXPECT_EQ(runs.threads.size(), n);
    EXPECT_EQ(runs.threads.count(std::this_thread::get_id()), 1u);  // the caller's is one of them
  }
}

TEST(RunOnWorkers, CallersAtOnceEachGetTheirRuns) {
  std::vector<std::unique_ptr<AllAtOnce>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(std::make_unique<AllAtOnce>(3));
  {
    std::vector<std::jthread> callers;
    for (auto& r : runs) callers.emplace_back([&r] { run_on_workers(3, [&] { r->run(); }); });
  }
  for (const auto& r : runs) {
    EXPECT_EQ(r->ended.load(), 3u);
    EXPECT_EQ(r->threads.size(), 3u);
  }
}

TEST(RunOnWorkers, ClaimingRunsReachEveryItemCallAfterCall) {
  // Runs that find nothing left, or are never made, lose nothing: the runs that do claim it all.
  for (int call = 0; call < 200; ++call) {
    std::vector<std::atomic<int>> seen(1000);
    std::atomic<std::size_t> next{0};
    run_on_workers(4, [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < seen.size();) seen[i].fetch_add(1);
    });
    for (const auto& s : seen) ASSERT_EQ(s.load(), 1) << "call " << call;
  }
}

// Chores reach the parked threads (each once, on that thread), and the threads serve runs after.
std::mutex chore_mutex;
std::multiset<std::thread::id> chore_threads;

TEST(RunOnParkedThreads, EachParkedThreadDoesTheChoreOnceAndServesRunsAfter) {
  AllAtOnce first(4);
  run_on_workers(4, [&] { first.run(); });  // leaves at least the three helpers parked
  std::set<std::thread::id> helpers = first.threads;
  helpers.erase(std::this_thread::get_id());
  run_on_parked_threads([] {
    std::lock_guard lock(chore_mutex);
    chore_threads.insert(std::this_thread::get_id());
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::unique_lock lock(chore_mutex);
    const bool all = std::ranges::all_of(helpers, [](auto id) { return chore_threads.contains(id); });
    if (all || std::chrono::steady_clock::now() > until) break;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(chore_mutex);
    for (auto id : helpers) EXPECT_EQ(chore_threads.count(id), 1u);
    EXPECT_EQ(chore_threads.count(std::this_thread::get_id()), 0u);  // the caller is not parked
  }
  AllAtOnce after(4);
  run_on_workers(4, [&] { after.run(); });
  EXPECT_EQ(after.ended.load(), 4u);
  EXPECT_EQ(after.threads.size(), 4u);
}

}  // namespace
}  // namespace tovran::search

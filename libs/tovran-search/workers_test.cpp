#include "tovran-search/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <set>
#include <thread>
#include <vector>

#include "tovran-search/parallel_map.hpp"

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

// What a run throws, the caller's own or a parked thread's, reaches the caller only once the other
// runs have ended (they use its frame); the threads that ran them serve the next caller.
TEST(RunOnWorkers, WhatARunThrowsReachesTheCallerAfterTheOtherRuns) {
  const auto caller = std::this_thread::get_id();
  for (const bool on_caller : {true, false}) {
    AllAtOnce runs(4);
    std::atomic<unsigned> ended{0};
    try {
      run_on_workers(4, [&] {
        runs.run();  // all four at once, so that each is on a thread of its own
        if ((std::this_thread::get_id() == caller) == on_caller) throw std::runtime_error("run failed");
        ended.fetch_add(1);
      });
      ADD_FAILURE() << "nothing thrown, on_caller " << on_caller;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "run failed");
    }
    EXPECT_EQ(ended.load(), on_caller ? 3u : 1u) << on_caller;
  }
  AllAtOnce after(3);
  run_on_workers(3, [&] { after.run(); });
  EXPECT_EQ(after.ended.load(), 3u);
}

// What an item throws on a helper thread stops every thread's claiming and reaches the caller once
// they have all ended; the next map runs whole.
TEST(ParallelMap, WhatAnItemThrowsOnAHelperReachesTheCaller) {
  std::vector<int> items(2000);
  std::iota(items.begin(), items.end(), 0);
  if (index::workers_for(items.size()) < 2) GTEST_SKIP() << "one processor: no helper thread";
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> thrown{false};
  const auto item = [&](const int& i) {
    if (std::this_thread::get_id() != caller) {
      thrown = true;
      throw std::runtime_error("item failed");
    }
    // The caller holds its first item until a helper has thrown.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!thrown && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return i;
  };
  EXPECT_THROW((index::parallel_map<int, int>(items, item)), std::runtime_error);
  const auto out = index::parallel_map<int, int>(items, [](const int& i) { return i * 2; });
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[1999], 3998);
}

TEST(RunOnParkedThreads, EachParkedThreadDoesTheChoreOnceAndServesRunsAfter) {
  {
    // A repeated run starts from no chores seen, so "once" counts this run's chore only.
    std::lock_guard lock(chore_mutex);
    chore_threads.clear();
  }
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

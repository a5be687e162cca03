#include "tovran-search/give_way.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "tovran-search/blocks.hpp"

namespace tovran::search {
namespace {

using namespace std::chrono_literals;

// Background work waits for as long as a search runs, and not past its own limit.
TEST(GiveWayTest, WaitsWhileASearchRunsAndNeverPastItsLimit) {
  std::optional<SearchRunning> first(std::in_place), second(std::in_place);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    wait_for_searches(now() + 1h);
    returned = true;
  });
  first.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "one of two searches still runs";
  second.reset();
  waiter.join();
  EXPECT_TRUE(returned);

  const SearchRunning running;
  wait_for_searches(now());  // a limit already reached: back at once, not after the search
  give_way_for(0s)();
}

// Work no longer wanted stops waiting at once, the search still running.
TEST(GiveWayTest, ACancelledWaitEndsWhenWoken) {
  const SearchRunning running;
  Cancel cancel;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    give_way_for(1h, cancel)();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  cancel.cancel();
  wake_given_way();
  waiter.join();  // would wait the hour
  EXPECT_TRUE(returned);
  wait_for_searches(now() + 1h, cancel);  // already cancelled: back at once
}

TEST(MappedBufferTest, GrowsKeepingItsContents) {
  MappedBuffer buffer;
  EXPECT_EQ(buffer.size(), 0u);
  ASSERT_TRUE(buffer.grow(10));
  ASSERT_GE(buffer.size(), 10u);
  std::memcpy(buffer.data(), "0123456789", 10);
  const std::size_t first = buffer.size();
  ASSERT_TRUE(buffer.grow(first * 16 + 1));
  EXPECT_GE(buffer.size(), first * 16 + 1);
  EXPECT_EQ(std::string_view(buffer.data(), 10), "0123456789");
  buffer.data()[buffer.size() - 1] = 'x';  // the whole size is writable
  ASSERT_TRUE(buffer.grow(5));             // never shrinks
  EXPECT_GE(buffer.size(), first * 16 + 1);
}

}  // namespace
}  // namespace tovran::search

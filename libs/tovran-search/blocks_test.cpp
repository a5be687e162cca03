#include "tovran-search/blocks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tovran::search {
namespace {

// Memory is given back from build threads whenever they let go of an index, so it meets spares
// being made (the first use of each) and, in principle, taken apart: every spare it drops must be
// whole. Each side goes on until it has seen the other run many times, so the two overlap on any
// machine; a half-made spare shows as a pure virtual call or a dropped vector that was never made
// (under ThreadSanitizer, as a race), a half-gone one as a use after free.
TEST(Spare, MemoryGivenBackOnAnotherThreadMeetsOnlyWholeSpares) {
  constexpr int kRounds = 200;
  for (const bool kept_alive : {true, false}) {
    std::atomic<int> given_back{0}, made{0};
    std::thread giver([&] {
      while (given_back < kRounds || made < kRounds) {
        give_back_free_memory();
        ++given_back;
      }
    });
    std::vector<std::unique_ptr<Spare<std::vector<int>>>> alive;
    while (made < kRounds || given_back < kRounds) {
      auto spare = std::make_unique<Spare<std::vector<int>>>(1u << 20);
      spare->give_back(std::vector<int>(4096));
      const auto kept = spare->take().capacity();
      EXPECT_TRUE(kept == 0 || kept >= 4096) << kept;  // dropped by the giver, or kept whole
      if (kept_alive) alive.push_back(std::move(spare));
      ++made;
    }
    giver.join();
  }
}

}  // namespace
}  // namespace tovran::search

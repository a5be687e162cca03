#include "tovran-search/changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovran-search/slot.hpp"

namespace tovran::search {
namespace {

void set_slot(Slot slot) {
  std::lock_guard lock(SLOT->mutex);
  SLOT->value = std::move(slot);
}

Pending take_pending() {
  std::lock_guard lock(PENDING->mutex);
  return std::exchange(PENDING->value, Pending{});
}

std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("/w/f" + std::to_string(i));
  return out;
}

struct SlotCase {
  const char* name;
  Slot slot;
  bool records;
};

std::vector<SlotCase> slot_cases() {
  return {
      {"empty", Slot{Slot::Empty{}}, false},
      {"given up", Slot{Slot::GivenUp{{"/w"}}}, false},
      {"building", Slot{Slot::Building{{"/w"}, std::make_shared<Built>()}}, true},
      {"ready", Slot{Slot::Ready{{"/w"}, now(), now(), nullptr}}, true},
  };
}

class ChangesTest : public ::testing::Test {
 protected:
  void SetUp() override { take_pending(); }
  void TearDown() override {
    set_slot(Slot{});
    take_pending();
  }
};

TEST_F(ChangesTest, HooksRecordOnlyWhileAnIndexOrBuildExists) {
  for (auto& c : slot_cases()) {
    SCOPED_TRACE(c.name);
    set_slot(c.slot);
    touched({"/w/a", "rel/b", "/w/a"});
    auto after_touch = take_pending();
    shaken();
    auto after_shake = take_pending();
    if (c.records) {
      // Kept exactly as given: not made absolute, repeats kept, arrival order.
      EXPECT_EQ(after_touch.paths, (std::vector<std::filesystem::path>{"/w/a", "rel/b", "/w/a"}));
      EXPECT_FALSE(after_touch.overflow);
      EXPECT_TRUE(after_shake.paths.empty());
      EXPECT_TRUE(after_shake.overflow);
    } else {
      EXPECT_TRUE(after_touch.paths.empty());
      EXPECT_FALSE(after_touch.overflow);
      EXPECT_FALSE(after_shake.overflow);
    }
  }
}

TEST_F(ChangesTest, PendingLimitTurnsIntoOverflow) {
  struct Case {
    const char* name;
    std::vector<std::size_t> batches;
    std::size_t kept;
    bool overflow;
  };
  const Case cases[] = {
      {"exactly the limit", {10'000}, 10'000, false},
      {"one past in one call", {10'001}, 0, true},
      {"one past in total", {6'000, 4'001}, 0, true},
      {"paths after overflow are dropped", {10'001, 3}, 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_slot(Slot{Slot::Ready{{"/w"}, now(), now(), nullptr}});
    for (auto n : c.batches) touched(numbered(n));
    auto p = take_pending();
    EXPECT_EQ(p.paths.size(), c.kept);
    EXPECT_EQ(p.overflow, c.overflow);
  }
}

TEST_F(ChangesTest, ShakeDropsListedPathsAndLaterTouchesUntilCleared) {
  set_slot(Slot{Slot::Building{{"/w"}, std::make_shared<Built>()}});
  touched({"/w/a"});
  shaken();
  touched({"/w/b"});
  auto p = take_pending();
  EXPECT_TRUE(p.paths.empty());
  EXPECT_TRUE(p.overflow);
}

TEST(SameRoots, ComparesByComponentsInOrder) {
  struct Case {
    Roots a, b;
    bool same;
  };
  const Case cases[] = {
      {{"/w/a", "/w/b"}, {"/w/a", "/w/b"}, true},
      {{"/w//a"}, {"/w/a"}, true},
      {{"/w/a", "/w/b"}, {"/w/b", "/w/a"}, false},
      {{"/w/a"}, {"/w/a", "/w/b"}, false},
      {{"/w/a"}, {"/w/ab"}, false},
      {{}, {}, true},
  };
  for (auto& c : cases) EXPECT_EQ(same_roots(c.a, c.b), c.same) << c.a.size() << " vs " << c.b.size();
}

}  // namespace
}  // namespace tovran::search

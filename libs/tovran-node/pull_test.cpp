#include "tovran-node/pull.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tovran-node/runtime.hpp"
#include "tovran-node/testing.hpp"

namespace tovran::node {
namespace {

using namespace std::chrono_literals;

// A pull that settled with nothing (an empty outcome means it did not settle).
const std::optional<std::optional<int>> kNothing{std::in_place};

using Source = testing::Numbers;

// A pull as the frame makes one, recording how it settled: with a value, or with nothing. The
// value it took reaches its environment at once, or, when `held`, once the test says whether it
// did (`reach`) or its settle failed there (`fail`, which gives it back).
class Recorded : public Waiting {
 public:
  Recorded(const void* owner, Source& source, PullLine& line, bool held = false)
      : Waiting(owner), source_(source), line_(line), held_(held) {}

  void reach() { line_.reached(owner); }
  void fail() {
    std::lock_guard lock(mutex_);
    line_.give_back(owner, *order_, std::make_shared<int>(*settled_.back()));
  }

  bool look(std::optional<PullClock::time_point>&) override {
    auto value = take();
    if (!value) return false;
    settle(value);
    return true;
  }
  void end(bool first) override { settle(first ? take() : std::nullopt); }

  // How it settled, within `wait`; nothing more than once.
  std::optional<std::optional<int>> outcome(std::chrono::milliseconds wait = 3000ms) {
    std::unique_lock lock(mutex_);
    settled_cv_.wait_for(lock, wait, [&] { return !settled_.empty(); });
    if (settled_.empty()) return std::nullopt;
    return settled_.front();
  }
  std::size_t times_settled() {
    std::lock_guard lock(mutex_);
    return settled_.size();
  }

 private:
  std::optional<int> take() {
    if (auto back = line_.take_given_back()) {
      order_ = line_.hold(owner, back->order);
      return *std::static_pointer_cast<int>(back->value);
    }
    auto value = source_.take();
    if (value) order_ = line_.hold(owner);
    return value;
  }
  void settle(std::optional<int> value) {
    {
      std::lock_guard lock(mutex_);
      settled_.push_back(value);
      settled_cv_.notify_all();
    }
    if (value && !held_) reach();
  }

  Source& source_;
  PullLine& line_;
  std::mutex mutex_;
  std::condition_variable settled_cv_;
  std::vector<std::optional<int>> settled_;
  const bool held_;
  std::optional<std::uint64_t> order_;
};

class PullLineTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime::ensure(); }
  // Left to the process's exit, the runtime could end on one of its own threads, one still in a
  // look that holds it, and free its context under that thread.
  static void TearDownTestSuite() { runtime::shut_down(); }

  std::shared_ptr<PullLine> line = std::make_shared<PullLine>(
      [this](std::move_only_function<void()> signal) { source.when_ready(std::move(signal)); });
  Source source;
  const int a = 0, b = 0;  // two environments, by address

  std::shared_ptr<Recorded> pull(const void* owner, bool held = false) {
    return std::make_shared<Recorded>(owner, source, *line, held);
  }
  // A look at the call while a drain on the runtime finishes finds the line busy: the call would
  // join then. Tries again for a while instead.
  bool settles_at_call(Recorded& p, bool ended) {
    for (int i = 0; i < 2000; ++i) {
      if (line->look_at_call(p, ended)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::shared_ptr<Recorded> joined(const void* owner, std::chrono::milliseconds wait = 5000ms, bool held = false) {
    auto p = pull(owner, held);
    line->join(p, pull_deadline(wait));
    return p;
  }
};

TEST_F(PullLineTest, LooksAtTheCallOnlyWhenNothingWouldBeServedFirst) {
  source.put(1);
  auto first = pull(&a);
  ASSERT_TRUE(settles_at_call(*first, false));
  EXPECT_EQ(first->outcome(), std::optional<int>(1));

  // Nothing there: the pull joins, and one of another environment may not overtake it.
  auto waiting = pull(&a);
  EXPECT_FALSE(line->look_at_call(*waiting, false));
  line->join(waiting, pull_deadline(5000ms));
  source.put(2);
  EXPECT_EQ(waiting->outcome(), std::optional<int>(2));

  // Settled on the runtime but not yet in its environment: its next pull waits its turn, while
  // another environment's need not.
  auto next = pull(&a);
  EXPECT_FALSE(line->look_at_call(*next, true));
  auto other = pull(&b);
  EXPECT_TRUE(settles_at_call(*other, true));
  EXPECT_EQ(other->outcome(), kNothing);
  line->settled(&a);
  EXPECT_TRUE(settles_at_call(*next, true));
  line->settled(&a);  // more than joined changes nothing
  EXPECT_TRUE(settles_at_call(*pull(&a), true));
}

TEST_F(PullLineTest, PullsOfAGoneEnvironmentLeaveAtOnceAndTheOthersMoveUp) {
  auto gone1 = joined(&a);
  auto gone2 = joined(&a);
  auto stays = joined(&b);
  auto gone3 = joined(&a);
  line->leave(&a);
  for (auto& p : {gone1, gone2, gone3}) EXPECT_EQ(p->outcome(100ms), kNothing);
  source.put(7);
  EXPECT_EQ(stays->outcome(), std::optional<int>(7));
  // Their timers were stopped with them: nothing settles twice.
  std::this_thread::sleep_for(50ms);
  for (auto& p : {gone1, gone2, gone3}) EXPECT_EQ(p->times_settled(), 1u);
  // A settling of theirs still on its way changes nothing for a later environment at that address.
  line->settled(&a);
  EXPECT_TRUE(settles_at_call(*pull(&a), true));
}

TEST_F(PullLineTest, AGoneEnvironmentsPullUnderALookEndsWhenTheLookDoes) {
  auto gone = joined(&a);
  auto stays = joined(&b);
  source.hold();
  source.put(1);
  source.wait_holding();  // the drain is looking for `gone`
  line->leave(&a);
  source.put(2);
  source.release();
  // The look took what it found; the environment's end is the frame's to deal with (the value
  // goes back to the line), and the pull behind moves up.
  EXPECT_EQ(gone->outcome(), std::optional<int>(1));
  EXPECT_EQ(stays->outcome(), std::optional<int>(2));
  EXPECT_EQ(gone->times_settled(), 1u);
}

TEST_F(PullLineTest, AValueThatFailsToReachItsEnvironmentGoesBackFirstAndNothingNewerGoesElsewhereMeanwhile) {
  // Three values on their way to the JS thread of `a`.
  std::vector<std::shared_ptr<Recorded>> on_way;
  for (int i = 0; i < 3; ++i) on_way.push_back(joined(&a, 5000ms, true));
  for (int v : {1, 2, 3, 4}) source.put(v);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(on_way[i]->outcome(), std::optional<int>(i + 1));
    line->settled(&a);  // queued on its thread
  }

  // While they may still come back, no other environment takes anything newer: not at its call,
  // not from the line at the end of its wait. `a` itself goes on taking.
  EXPECT_FALSE(line->look_at_call(*pull(&b), false));
  EXPECT_EQ(joined(&b, 0ms)->outcome(), kNothing);

  // The first reaches JS there; the settle of the second fails, which ends the environment's
  // settling: the third comes back too.
  on_way[0]->reach();
  on_way[1]->fail();
  on_way[2]->fail();
  // A pull of `a` already took the oldest again, and failed it once more: it goes before 3.
  auto again = pull(&a, true);
  ASSERT_TRUE(settles_at_call(*again, false));
  EXPECT_EQ(again->outcome(), std::optional<int>(2));
  auto waiting = joined(&b);
  again->fail();

  std::vector<std::optional<int>> got{waiting->outcome().value_or(std::nullopt)};
  for (int i = 0; i < 2; ++i) got.push_back(joined(&b)->outcome().value_or(std::nullopt));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{2, 3, 4}));
}

}  // namespace
}  // namespace tovran::node

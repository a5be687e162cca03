#include "tovran-proxy/body.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tovran-proxy/flow_store.hpp"

namespace tovran::proxy::body {
namespace {

// Frames given in advance; a text frame "!boom" throws as a broken body would.
class Scripted final : public Body {
 public:
  Scripted(std::vector<std::string> frames, bool ends_with_last) : frames_(std::move(frames)), eager_(ends_with_last) {}
  asio::awaitable<Frame> next() override {
    if (at_ == frames_.size()) co_return End{};
    std::string f = frames_[at_++];
    if (f == "!boom") throw BodyError("connection reset");
    if (f == "!trailers") co_return Trailers{{{"x-sum", "1"}}};
    co_return Data{f};
  }
  bool ended() const override { return eager_ && at_ == frames_.size(); }
  SizeHint size_hint() const override { return {}; }

 private:
  std::vector<std::string> frames_;
  std::size_t at_ = 0;
  bool eager_;
};

template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return done.get();
}

struct Fixture {
  std::shared_ptr<FlowStore> store = std::make_shared<FlowStore>();
  std::uint32_t id = store->insert(FlowStore::blank("GET", "http://a.test/", "http", "a.test", "/", std::nullopt),
                                   "HTTP/1.1", {});
  FlowState state() const { return store->summary(id)->state; }
};

TEST(Tee, DeclaredLengthFinishesTheFlowAsTheLastByteGoesBy) {
  Fixture f;
  Tee tee(std::make_unique<Scripted>(std::vector<std::string>{"0123456789"}, false), f.store, f.id, Side::response,
          10);
  run([&]() -> asio::awaitable<int> {
    Frame frame = co_await tee.next();
    EXPECT_EQ(std::get<Data>(frame).bytes, "0123456789");
    co_return 0;
  }());
  EXPECT_EQ(f.state(), FlowState::done);
  EXPECT_EQ(f.store->summary(f.id)->response_size, 10);
}

// One chunk, then the end; whether it says it has ended is the test's to set, as a stream whose end
// arrives while its last chunk is written on.
class Latecomer final : public Body {
 public:
  explicit Latecomer(bool& ended) : ended_(ended) {}
  asio::awaitable<Frame> next() override {
    if (given_) co_return End{};
    given_ = true;
    co_return Data{"ab"};
  }
  bool ended() const override { return ended_; }
  SizeHint size_hint() const override { return {}; }

 private:
  bool& ended_;
  bool given_ = false;
};

// A reader stops once a body says it has ended; a Tee says so only once it has reported its end,
// so no flow is left pending by a reader that stopped early.
TEST(Tee, SaysItHasEndedOnlyOnceItsEndIsReported) {
  for (const bool ended_with_chunk : {true, false}) {
    SCOPED_TRACE(ended_with_chunk);
    Fixture f;
    bool inner_ended = ended_with_chunk;
    Tee tee(std::make_unique<Latecomer>(inner_ended), f.store, f.id, Side::response, std::nullopt);
    run([&]() -> asio::awaitable<int> {
      co_await tee.next();
      inner_ended = true;  // too late for the chunk: the Tee has not reported the end
      EXPECT_EQ(tee.ended(), ended_with_chunk);
      EXPECT_EQ(f.state(), ended_with_chunk ? FlowState::done : FlowState::pending);
      if (!tee.ended()) EXPECT_TRUE(std::holds_alternative<End>(co_await tee.next()));
      co_return 0;
    }());
    EXPECT_TRUE(tee.ended());
    EXPECT_EQ(f.state(), FlowState::done);
    EXPECT_EQ(f.store->summary(f.id)->response_size, 2);
  }
}

TEST(Tee, ChunkedEndsOnlyAtTheEndAndTrailersAreNotRecorded) {
  Fixture f;
  Tee tee(std::make_unique<Scripted>(std::vector<std::string>{"ab", "!trailers"}, false), f.store, f.id,
          Side::response, std::nullopt);
  run([&]() -> asio::awaitable<int> {
    co_await tee.next();
    EXPECT_EQ(f.state(), FlowState::pending);
    EXPECT_TRUE(std::holds_alternative<Trailers>(co_await tee.next()));
    EXPECT_EQ(f.state(), FlowState::pending);
    EXPECT_TRUE(std::holds_alternative<End>(co_await tee.next()));
    co_return 0;
  }());
  EXPECT_EQ(f.state(), FlowState::done);
  EXPECT_EQ(f.store->summary(f.id)->response_size, 2);
}

TEST(Tee, ABrokenBodyFailsTheResponseButNotTheRequestSide) {
  for (Side side : {Side::response, Side::request}) {
    Fixture f;
    Tee tee(std::make_unique<Scripted>(std::vector<std::string>{"ab", "!boom"}, false), f.store, f.id, side,
            std::nullopt);
    const std::string error = run([&]() -> asio::awaitable<std::string> {
      co_await tee.next();
      try {
        co_await tee.next();
      } catch (const BodyError& e) {
        co_return e.what();
      }
      co_return "";
    }());
    EXPECT_EQ(error, "connection reset");
    EXPECT_EQ(f.state(), side == Side::response ? FlowState::failed : FlowState::pending);
  }
}

TEST(Tee, AnEmptyInMemoryBodyReportsTheRequestDoneAtOnce) {
  Fixture f;
  f.store->append(f.id, Side::request, "");
  Tee tee(full(""), f.store, f.id, Side::request, 0);
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> { co_return std::holds_alternative<End>(co_await tee.next()); }()));
}

class RecordingTimer final : public Timer {
 public:
  explicit RecordingTimer(std::vector<double>& waits) : waits_(waits) {}
  asio::awaitable<void> sleep(double seconds) override {
    waits_.push_back(seconds);
    co_return;
  }

 private:
  std::vector<double>& waits_;
};

TEST(Paced, ReleasesPiecesAfterTheirOwnTransferTime) {
  std::vector<double> waits;
  Paced paced(full(std::string(10000, 'x')), 1000, std::make_unique<RecordingTimer>(waits));
  const auto pieces = run([&]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> out;
    for (;;) {
      Frame frame = co_await paced.next();
      if (!std::holds_alternative<Data>(frame)) break;
      out.push_back(std::get<Data>(frame).bytes.size());
    }
    co_return out;
  }());
  EXPECT_THAT(pieces, ::testing::ElementsAre(4096, 4096, 1808));
  EXPECT_THAT(waits, ::testing::ElementsAre(::testing::DoubleEq(4.096), ::testing::DoubleEq(4.096),
                                            ::testing::DoubleEq(1.808)));
  EXPECT_TRUE(paced.ended());
}

TEST(Paced, PassesTrailersAndErrorsThrough) {
  std::vector<double> waits;
  Paced paced(std::make_unique<Scripted>(std::vector<std::string>{"!trailers", "!boom"}, false), 0.5,
              std::make_unique<RecordingTimer>(waits));
  run([&]() -> asio::awaitable<int> {
    EXPECT_TRUE(std::holds_alternative<Trailers>(co_await paced.next()));
    EXPECT_THROW(co_await paced.next(), BodyError);
    co_return 0;
  }());
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace tovran::proxy::body

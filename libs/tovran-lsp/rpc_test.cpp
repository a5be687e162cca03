#include "tovran-lsp/rpc.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "tovran-lsp/testing.hpp"

namespace tovran::lsp {
namespace {

using namespace std::chrono_literals;
using testing::fake_args;

std::unique_ptr<Connection> start_fake(std::vector<std::string> more = {}) {
  auto c = Connection::start(testing::node_program(), fake_args(std::move(more)), "/", {}, current_environment());
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

// The bodies the fake received, as it reports them.
Json received(Connection& c) { return c.request("fake/received", nullptr, 30s).value_or(Json("no answer")); }

Json frames(std::initializer_list<std::pair<std::string, std::string>> list) {
  Json out = Json::array();
  for (const auto& [head, body] : list) {
    Json f = {{"body", body}};
    if (!head.empty()) f["head"] = head;
    out.push_back(f);
  }
  return {{"frames", out}};
}

TEST(Connection, StartFailures) {
  auto missing = Connection::start("no-such-program-here", {}, "/", {}, {{"PATH", "/usr/bin"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not start no-such-program-here: No such file or directory (os error 2)");
  auto folder = Connection::start(testing::node_program(), {}, "/no/such/folder", {}, {});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("could not start ")) << folder.error();
  // A bare name is found in the parent under the absolute PATH entries only.
  auto relative = Connection::start("node", {}, "/", {}, {{"PATH", ".:usr/bin:"}});
  EXPECT_FALSE(relative);
}

TEST(Connection, RequestsRepliesAndIds) {
  auto c = start_fake();
  EXPECT_EQ(*c->request("fake/echo", {{"a", 1}}, 30s), Json({{"a", 1}}));
  // A request that cannot be encoded still consumes its id.
  auto bad = c->request("fake/echo", std::string("\xff"), 30s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("encoding a message: "));
  ASSERT_TRUE(c->notify("note", nullptr));
  ASSERT_TRUE(c->respond("t1", {{"x", 1}}));
  ASSERT_TRUE(c->respond_error(5, -32601, "no"));
  const Json seen = received(*c);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], Json::parse(R"({"id":1,"jsonrpc":"2.0","method":"fake/echo","params":{"a":1}})"));
  EXPECT_EQ(seen[1], Json::parse(R"({"jsonrpc":"2.0","method":"note","params":null})"));
  EXPECT_EQ(seen[2], Json::parse(R"({"id":"t1","jsonrpc":"2.0","result":{"x":1}})"));
  EXPECT_EQ(seen[3], Json::parse(R"({"error":{"code":-32601,"message":"no"},"id":5,"jsonrpc":"2.0"})"));
  // fake/received itself was id 3: the failed request took id 2.
  EXPECT_EQ(*c->request("fake/echo", 3, 30s), 3);
  EXPECT_EQ(received(*c).back()["id"], 4);
}

TEST(Connection, FramingEdgesFromTheServer) {
  auto c = start_fake();
  // Lower-case, LF-only, repeated and unknown headers; an empty and a non-JSON body; a server
  // request with a text id; a notification without params; then the reply.
  auto r = c->request("fake/raw",
                      frames({{"content-length: {len}\n\n", R"({"method":"n1"})"},
                              {"X-A: b\r\nContent-Length: 999\r\nContent-Length: {len}\r\n\r\n", R"({"id":"q","method":"ask"})"},
                              {"Content-Length: 0\r\n\r\n", ""},
                              {"", "not json"},
                              {"", std::string(129, '[') + std::string(129, ']')},
                              {"", R"({"id":{id},"error":{},"result":1})"}}),
                      30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the server refused (0): no reason given");
  auto first = c->next_incoming(10s);
  ASSERT_TRUE(first && std::holds_alternative<Notification>(*first));
  EXPECT_EQ(std::get<Notification>(*first).method, "n1");
  EXPECT_TRUE(std::get<Notification>(*first).params.is_null());
  auto second = c->next_incoming(10s);
  ASSERT_TRUE(second && std::holds_alternative<Request>(*second));
  EXPECT_EQ(std::get<Request>(*second).id, "q");
  EXPECT_FALSE(c->next_incoming(0ms));
  EXPECT_TRUE(c->is_running());
}

TEST(Connection, SendersOnManyThreadsKeepTheirOrderAndFramesWhole) {
  // Small bodies go straight to the pipe, large ones fill it and queue what follows for the
  // writer thread; every sender's messages must still arrive whole and in its order.
  auto c = start_fake();
  constexpr int senders = 4, each = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        const std::string pad(i % 25 == 0 ? 300000 : i % 7, 'p');
        ASSERT_TRUE(c->notify("n", {{"t", t}, {"i", i}, {"pad", pad}}));
      }
    });
  }
  for (auto& t : threads) t.join();
  const Json seen = received(*c);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(senders * each));
  std::vector<int> next(senders, 0);
  for (const auto& message : seen) {
    const int t = message["params"]["t"], i = message["params"]["i"];
    EXPECT_EQ(i, next[t]++) << "sender " << t;
    EXPECT_EQ(message["params"]["pad"].get<std::string>().size(), i % 25 == 0 ? 300000u : i % 7u);
  }
}

TEST(Connection, FailEndsWaitingRequestsWithTheReason) {
  auto c = start_fake();
  std::optional<std::expected<Json, RpcError>> silent;
  std::thread waiter([&] { silent = c->request("fake/silent", nullptr, 60s); });
  for (int i = 0; i < 500 && received(*c).empty(); ++i) std::this_thread::sleep_for(10ms);
  c->fail(RpcError::thrown("forwarding", std::make_exception_ptr(std::runtime_error("no memory"))));
  waiter.join();
  EXPECT_EQ(silent->error().text(), "forwarding failed: no memory");
  EXPECT_FALSE(c->is_running());
  EXPECT_EQ(c->request("fake/echo", 1, 10s).error(), RpcError::stopped());
  auto closed = c->next_incoming(30s);
  EXPECT_TRUE(closed && std::holds_alternative<Closed>(*closed));
}

TEST(Connection, TextIdReplyTimesOutAndCancels) {
  auto c = start_fake();
  auto r = c->request("fake/raw", frames({{"", R"({"id":"1","result":1})"}}), 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the server did not answer in time");
  const Json seen = received(*c);
  EXPECT_EQ(seen.back(), Json::parse(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":1}})"));
}

TEST(Connection, FramingErrorsEndTheReaderAndFailPendingRequests) {
  // A blank before the colon leaves the frame without a length; a declared length past the
  // bound is refused before any of it is read.
  for (const std::string head : {"Content-Length : {len}\r\n\r\n", "Content-Length: 268435457\r\n\r\n"}) {
    auto c = start_fake();
    std::optional<std::expected<Json, RpcError>> silent;
    std::thread waiter([&] { silent = c->request("fake/silent", nullptr, 60s); });
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    auto r = c->request("fake/raw", frames({{head, "{}"}}), 60s);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(r) << head;
    EXPECT_EQ(r.error().text(), "the server is no longer running");
    EXPECT_EQ(silent->error(), RpcError::stopped());
    auto closed = c->next_incoming(10s);
    ASSERT_TRUE(closed && std::holds_alternative<Closed>(*closed));
    EXPECT_FALSE(c->next_incoming(60s));  // returns at once once Closed was taken
    // The child itself still runs, but nothing it says can be read any more.
    EXPECT_FALSE(c->is_running()) << head;
    EXPECT_EQ(c->request("x", nullptr, 60s).error(), RpcError::stopped());
  }
}

TEST(Connection, ExitDuringARequest) {
  auto c = start_fake();
  std::optional<std::expected<Json, RpcError>> silent;
  std::thread waiter([&] { silent = c->request("fake/silent", nullptr, 60s); });
  std::this_thread::sleep_for(200ms);
  (void)c->request("fake/exit", {{"code", 1}, {"stderr", "a\n\n  b  \r\nc\nd\n"}}, 60s);
  waiter.join();
  EXPECT_EQ(silent->error(), RpcError::stopped());
  c->terminate(10s);
  EXPECT_FALSE(c->is_running());
  EXPECT_EQ(c->stderr_tail(), "a  b");
}

TEST(Connection, CloseInputStillWritesWhatWasQueued) {
  auto c = start_fake();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c->notify("n", i));
  c->close_input();
  EXPECT_EQ(c->notify("n", 0).error(), RpcError::stopped());
  EXPECT_EQ(c->request("n", 0, 10s).error(), RpcError::stopped());
  c->terminate(20s);  // the fake exits at the end of its input, after reading all 50
  EXPECT_FALSE(c->is_running());
}

TEST(Connection, ServerThatNeverReads) {
  auto c = start_fake({"--mode", "deaf"});
  const std::string filler(1024, 'x');
  std::size_t queued = 0;
  std::optional<RpcError> refusal;
  for (int i = 0; i < 20000 && !refusal; ++i) {
    if (auto r = c->notify("n", filler)) {
      ++queued;
    } else {
      refusal = r.error();
    }
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text(), "the server has stopped reading its input");
  // Some bodies left the queue for the pipe before the writer blocked.
  EXPECT_GE(queued, OUTBOX_BOUND);
  EXPECT_LT(queued, OUTBOX_BOUND + 200);
}

TEST(Connection, TerminateKillsAServerIgnoringItsClosedInput) {
  auto c = start_fake({"--mode", "stubborn"});
  ASSERT_TRUE(c->request("fake/echo", 1, 30s));
  (void)c->notify("exit", nullptr);
  c->close_input();
  const auto started = std::chrono::steady_clock::now();
  c->terminate(300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_FALSE(c->is_running());
  EXPECT_EQ(::kill(c->pid(), 0), -1);  // collected, so the pid is no longer ours
}

TEST(Connection, StderrKeepsItsTail) {
  auto c = start_fake({"--stderr", std::string(20000, 'e') + "END"});
  (void)c->request("fake/exit", nullptr, 30s);
  c->terminate(10s);
  for (int i = 0; i < 100 && c->stderr_tail().value_or("").size() < STDERR_KEPT; ++i) std::this_thread::sleep_for(20ms);
  const auto tail = c->stderr_tail();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), STDERR_KEPT);
  EXPECT_TRUE(tail->ends_with("eEND"));
}

TEST(Connection, StderrSummary) {
  EXPECT_EQ(summarize_stderr("a\n\n  b  \r\nc\nd"), "a  b");
  EXPECT_EQ(summarize_stderr(" \n\t\n"), std::nullopt);
  EXPECT_EQ(summarize_stderr("one line"), "one line");
  EXPECT_EQ(summarize_stderr("bad \xff\n"), "bad \xef\xbf\xbd");
}

TEST(Connection, WriteToADeadServerIsNoSignal) {
  auto c = start_fake();
  (void)c->request("fake/exit", nullptr, 30s);
  c->terminate(10s);
  // The writer meets EPIPE (this test program does not ignore SIGPIPE) and stops.
  for (int i = 0; i < 200; ++i) {
    if (!c->notify("n", std::string(4096, 'x'))) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(c->notify("n", 1).error(), RpcError::stopped());
}


}  // namespace
}  // namespace tovran::lsp

namespace tovran::lsp {
namespace {

// A timer on a thread of its own, as an event loop provides one; jobs not due by its end are dropped.
class TestTimer {
 public:
  TestTimer()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          while (!stopped_) {
            if (jobs_.empty()) {
              changed_.wait(lock);
            } else if (std::chrono::steady_clock::now() < jobs_.begin()->first) {
              changed_.wait_until(lock, jobs_.begin()->first);
            } else {
              auto job = std::move(jobs_.begin()->second);
              jobs_.erase(jobs_.begin());
              lock.unlock();
              job();
              lock.lock();
            }
          }
        }) {}
  ~TestTimer() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Timer timer() {
    return [this](std::chrono::steady_clock::time_point when, std::move_only_function<void()> job) {
      std::lock_guard lock(mutex_);
      jobs_.emplace(when, std::move(job));
      changed_.notify_all();
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::move_only_function<void()>> jobs_;
  bool stopped_ = false;
  std::thread thread_;
};

using Outcome = ReplySlot::Outcome;

TEST(Connection, RequestsNobodyWaitsForEndAtTheirOwnDeadlines) {
  TestTimer clock;
  auto c = start_fake();
  const auto ask = [&](const char* method, Json params, milliseconds limit) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    c->request(method, params, limit, [promise](Outcome outcome) { promise->set_value(std::move(outcome)); },
               clock.timer());
    return future;
  };
  // The long limit comes first: the short one after it must still end at its own time.
  auto long_wait = ask("fake/silent", nullptr, 600s);
  auto short_wait = ask("fake/silent", nullptr, 300ms);
  auto answered = ask("fake/echo", 5, 600s);
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answered.get(), Json(5));
  ASSERT_EQ(short_wait.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(short_wait.get().error(), RpcError::timed_out());
  EXPECT_EQ(long_wait.wait_for(0s), std::future_status::timeout);

  Json cancels = Json::array();
  for (const auto& message : received(*c)) {
    if (message.value("method", "") == "$/cancelRequest") cancels.push_back(message["params"]);
  }
  EXPECT_EQ(cancels, Json::parse(R"([{"id":2}])"));
  // The connection's end fails what still waits.
  c->fail(RpcError::stopped());
  ASSERT_EQ(long_wait.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(long_wait.get().error(), RpcError::stopped());
  EXPECT_EQ(ask("fake/echo", 1, 10s).get().error(), RpcError::stopped());
}

// A reading of a pipe the test writes to, its thread running, adopted by a loop (played by the
// test's own thread) whose wake-ups are counted. However a test ends, the reading goes back to
// the thread, the output ends and the thread is waited for.
struct AdoptedReading {
  AdoptedReading(std::size_t incoming_bound, std::chrono::milliseconds grace)
      : incoming(std::make_shared<Queue<Incoming>>(incoming_bound)) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("no pipe");
    write_end = Fd(ends[1]);
    reading = std::make_shared<Reading>(Fd(ends[0]), pending, incoming, grace);
    thread = std::thread([r = reading] { r->run_thread(); });
    adopted = reading->adopt([this] {
      std::lock_guard lock(mutex);
      ++wakes;
      woken.notify_all();
    });
  }
  ~AdoptedReading() {
    reading->release();
    write_end.reset();
    if (thread.joinable()) thread.join();
    reading->let_go();
  }
  bool wait_wakes(int n) {
    std::unique_lock lock(mutex);
    return woken.wait_for(lock, 30s, [&] { return wakes >= n; });
  }
  int wakes_so_far() {
    std::lock_guard lock(mutex);
    return wakes;
  }

  Fd write_end;
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  std::shared_ptr<Queue<Incoming>> incoming;
  std::shared_ptr<Reading> reading;
  std::thread thread;
  bool adopted = false;
  std::mutex mutex;
  std::condition_variable woken;
  int wakes = 0;  // counted on the reading's thread: read under `mutex`
};

// The reading moves between its thread and a loop (played here by the test's own thread, which
// polls the pipe and takes turns): small messages on the loop, a large body, a full incoming
// queue and the end on the thread, which hands the reading back each time it is through. Order
// holds throughout, and the descriptor stays open until the loop lets go.
TEST(Reading, MovesBetweenItsThreadAndALoop) {
  // The thread never takes the reading from this loop for being slow: the loop's turns are
  // what is tested here.
  AdoptedReading a(2, std::chrono::hours(1));
  ASSERT_TRUE(a.adopted);
  auto [write_end, pending, incoming, reading] = std::tie(a.write_end, a.pending, a.incoming, a.reading);
  const int fd = reading->fd();
  EXPECT_FALSE(reading->adopt([] {}));  // one loop at a time
  const auto wait_wakes = [&](int n) { return a.wait_wakes(n); };
  std::map<int64_t, std::shared_ptr<ReplySlot>> slots;
  for (int64_t id = 1; id <= 4; ++id) {
    slots[id] = std::make_shared<ReplySlot>();
    pending->slots.emplace(id, Pending::Entry{slots[id], std::nullopt});
  }
  const auto frame = [](const Json& message) {
    const std::string body = message.dump();
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const auto reply = [&](int64_t id) { return frame({{"jsonrpc", "2.0"}, {"id", id}, {"result", id}}); };
  const auto note = [&](int n, std::size_t size = 1) {
    return frame({{"jsonrpc", "2.0"}, {"method", "n"}, {"params", {{"n", n}, {"text", std::string(size, 'y')}}}});
  };
  const auto write_all = [&](std::string bytes) {
    return std::thread([&write_end, bytes = std::move(bytes)] {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(write_end.get(), bytes.data() + at, bytes.size() - at);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    });
  };
  // The loop's turns until the reading goes to the thread (or `turns` run out).
  const auto loop_until_thread = [&](int turns) {
    for (int i = 0; i < turns; ++i) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 30000) != 1) return false;
      if (!reading->turn()) return true;
    }
    return false;
  };
  const auto result_of = [&](int64_t id) {
    auto outcome = slots[id]->wait_until(std::chrono::steady_clock::now() + 30s);
    return outcome && *outcome ? **outcome : Json("none");
  };
  const auto next_n = [&] {
    auto item = incoming->take_until(std::chrono::steady_clock::now() + 30s);
    if (!item) return Json("none");
    if (std::holds_alternative<Closed>(*item)) return Json("closed");
    auto& n = std::get<Notification>(*item);
    return Json({n.params["n"], n.params["text"].get_ref<const std::string&>().size()});
  };

  // The thread hands the reading to the loop once it finds the pipe empty, before this reply or
  // after it; the reply arrives either way.
  write_all(reply(1)).join();
  ASSERT_TRUE(wait_wakes(1));
  EXPECT_EQ(reading->state(), Reading::State::loop);
  auto first = slots[1]->wait_until(std::chrono::steady_clock::now());
  if (!first) {
    pollfd readable{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 30000), 1);
    EXPECT_TRUE(reading->turn());
    first = slots[1]->wait_until(std::chrono::steady_clock::now() + 30s);
  }
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1);

  // A large body: the loop reads the small messages before it and leaves the body to the thread.
  auto writer = write_all(note(1) + reply(2) + note(2, 100 * 1024) + note(3));
  EXPECT_TRUE(loop_until_thread(1000));
  EXPECT_EQ(result_of(2), 2);
  EXPECT_EQ(next_n(), Json({1, 1}));
  EXPECT_EQ(next_n(), Json({2, 100 * 1024}));
  writer.join();
  ASSERT_TRUE(wait_wakes(2));
  // Back on the loop; the thread may have read the small one after the body first.
  EXPECT_EQ(next_n(), Json({3, 1}));
  EXPECT_EQ(reading->state(), Reading::State::loop);

  // More notifications than the queue holds: the one without room goes to the thread, in order.
  write_all(note(4) + note(5) + note(6) + reply(3)).join();
  EXPECT_TRUE(loop_until_thread(1000));
  for (int n = 4; n <= 6; ++n) EXPECT_EQ(next_n(), Json({n, 1}));
  EXPECT_EQ(result_of(3), 3);
  ASSERT_TRUE(wait_wakes(3));

  // The end: the thread ends the waiting requests and the queue, and says so; the descriptor
  // stays open for the loop until it lets go.
  write_end.reset();
  EXPECT_TRUE(loop_until_thread(1000));
  EXPECT_EQ(next_n(), Json("closed"));
  a.thread.join();
  EXPECT_EQ(reading->state(), Reading::State::ended);
  EXPECT_TRUE(wait_wakes(4));
  EXPECT_FALSE(slots[4]->wait_until(std::chrono::steady_clock::now() + 30s)->has_value());
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  reading->release();
  reading->let_go();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_FALSE(reading->free_for_loop());
}

// A loop that leaves output unread (its JS thread busy) loses the reading to the thread, which
// keeps it until the loop says it runs again; and output that arrived is read off the loop when
// asked (as the time-out timer does before it judges), however long the thread would wait.
TEST(Reading, OutputALoopLeavesUnreadIsReadAnyway) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool catch_up;
  };
  for (const Case c : {Case{"idle loop", 20ms, false}, Case{"caught up", std::chrono::hours(1), true}}) {
    AdoptedReading a(8, c.grace);
    ASSERT_TRUE(a.adopted);
    auto [write_end, pending, incoming, reading] = std::tie(a.write_end, a.pending, a.incoming, a.reading);
    const auto wait_state = [&](Reading::State state) {
      for (int i = 0; i < 30000 && reading->state() != state; ++i) std::this_thread::sleep_for(1ms);
      return reading->state() == state;
    };
    ASSERT_TRUE(wait_state(Reading::State::loop)) << c.name;
    const int handed = a.wakes_so_far();
    auto slot = std::make_shared<ReplySlot>();
    pending->slots.emplace(1, Pending::Entry{slot, std::nullopt});
    const std::string reply = R"({"id":1,"result":"r"})";
    const std::string note = R"({"method":"n"})";
    const std::string bytes = "Content-Length: " + std::to_string(note.size()) + "\r\n\r\n" + note +
                              "Content-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply;
    ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (c.catch_up) reading->catch_up();
    // The loop never turns.
    auto outcome = slot->wait_until(std::chrono::steady_clock::now() + (c.catch_up ? 0s : 30s));
    ASSERT_TRUE(outcome && *outcome) << c.name;
    EXPECT_EQ(**outcome, "r") << c.name;
    auto item = incoming->take_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(item && std::holds_alternative<Notification>(*item)) << c.name;
    if (!c.catch_up) {
      // Taken from the loop, with a wake-up for the loop to answer once it runs; back after that.
      EXPECT_EQ(reading->state(), Reading::State::thread);
      EXPECT_TRUE(a.wait_wakes(handed + 1));
      reading->awake();
      EXPECT_TRUE(wait_state(Reading::State::loop));
    } else {
      EXPECT_EQ(reading->state(), Reading::State::loop);
    }
  }
}

}  // namespace
}  // namespace tovran::lsp

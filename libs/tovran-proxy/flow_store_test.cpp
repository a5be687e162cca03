#include "tovran-proxy/flow_store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tovran-proxy/body_decode.hpp"
#include "tovran-proxy/flow_view.hpp"
#include "tovran-proxy/test_bodies.hpp"

namespace tovran::proxy {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint32_t> ids_of(const std::vector<FlowSummary>& rows) {
  std::vector<std::uint32_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

class FlowStoreTest : public ::testing::Test {
 protected:
  // Every call made through `s()` is followed by a check of the store's bookkeeping.
  struct Checked {
    FlowStore& store;
    FlowStore* operator->() const { return &store; }
    ~Checked() { EXPECT_TRUE(store.consistent()); }
  };
  Checked s() { return {*store_}; }
  void limit(FlowLimits limits) { store_ = std::make_unique<FlowStore>(limits); }

  std::uint32_t add(std::string url = "http://example.com/", std::string method = "GET",
                    HeaderList headers = {}) {
    UrlParts parts = split_url(url);
    return s()->insert(FlowStore::blank(method, url, parts.scheme, parts.host, parts.path, std::nullopt),
                       "HTTP/1.1", std::move(headers));
  }
  FlowSummary row(std::uint32_t id) {
    auto summary = s()->summary(id);
    EXPECT_TRUE(summary) << id;
    return summary.value_or(FlowSummary{});
  }
  std::vector<std::uint32_t> batch(std::chrono::milliseconds wait = 0ms) { return ids_of(s()->next_batch(wait)); }

  std::unique_ptr<FlowStore> store_ = std::make_unique<FlowStore>();
};

TEST_F(FlowStoreTest, RecordingOffStoresNothingAndIdZeroIsIgnored) {
  s()->set_recording(false);
  EXPECT_EQ(add(), 0u);
  EXPECT_EQ(s()->tunnel("h", 443, std::nullopt), 0u);
  ImportedFlow record;
  record.method = "GET";
  record.url = "http://a/";
  record.status = 200;
  EXPECT_EQ(s()->import(record), 0u);
  s()->append(0, Side::request, "body");
  s()->respond(0, 200, {});
  s()->message(0, true, WsKind::text, "x", 1);
  s()->finish(0);
  s()->fail(0, "no");
  EXPECT_TRUE(batch().empty());
  EXPECT_FALSE(s()->summary(0));
  EXPECT_FALSE(s()->detail(0));

  s()->set_recording(true);
  EXPECT_EQ(add(), 1u);  // nothing was numbered while off
}

TEST_F(FlowStoreTest, IdsGoOnAfterClear) {
  for (int i = 0; i < 7; ++i) add();
  s()->clear();
  EXPECT_TRUE(batch().empty());
  EXPECT_FALSE(s()->summary(7));
  EXPECT_EQ(add(), 8u);
}

TEST_F(FlowStoreTest, IdsWrapPastTheLargestToOne) {
  store_ = std::make_unique<FlowStore>(FlowLimits{}, 0xFFFFFFFEu);
  EXPECT_EQ(add(), 0xFFFFFFFFu);
  EXPECT_EQ(add(), 1u);
  EXPECT_EQ(add(), 2u);
  EXPECT_EQ(batch(), (std::vector<std::uint32_t>{1, 2, 0xFFFFFFFFu}));
}

TEST_F(FlowStoreTest, TheFlowPastThreeThousandEvictsTheOldest) {
  const auto first = add();
  s()->append(first, Side::request, "changed");
  for (int i = 1; i < 3000; ++i) add();
  EXPECT_TRUE(s()->summary(first));
  EXPECT_EQ(add(), 3001u);
  EXPECT_FALSE(s()->summary(first));
  EXPECT_TRUE(s()->summary(2));
  const auto ids = batch();
  EXPECT_EQ(ids.size(), 3000u);
  EXPECT_EQ(ids.front(), 2u);
  EXPECT_EQ(ids.back(), 3001u);
}

TEST_F(FlowStoreTest, BytesEvictTheOldestButNeverALoneFlow) {
  limit({.flows = 10, .bytes = 50, .body_bytes = 40, .messages = 10});
  const auto a = add();
  s()->append(a, Side::request, std::string(40, 'q'));
  s()->append(a, Side::response, std::string(40, 'r'));  // 80 bytes, but alone: kept
  EXPECT_TRUE(s()->summary(a));

  const auto b = add();  // two flows over the limit: the older goes
  EXPECT_FALSE(s()->summary(a));
  s()->append(b, Side::response, std::string(30, 'r'));
  const auto c = add();
  s()->message(c, false, WsKind::text, std::string(25, 'm'), 25);  // message bytes count too
  EXPECT_FALSE(s()->summary(b));
  EXPECT_TRUE(s()->summary(c));
  EXPECT_EQ(batch(), (std::vector<std::uint32_t>{c}));
}

TEST_F(FlowStoreTest, BatchesNeverNameRemovedFlowsAndCoalesceChanges) {
  const auto a = add(), b = add(), c = add();
  s()->append(a, Side::request, "x");
  s()->respond(a, 201, {{"Content-Type", "text/plain"}});
  s()->append(a, Side::response, "hello");
  s()->finish(a);
  s()->append(b, Side::request, "y");
  const std::uint32_t gone[] = {b, 999};
  s()->remove(gone);

  const auto rows = s()->next_batch(0ms);
  ASSERT_EQ(ids_of(rows), (std::vector<std::uint32_t>{a, c}));
  EXPECT_EQ(rows[0].state, FlowState::done);
  EXPECT_EQ(rows[0].status, 201);
  EXPECT_EQ(rows[0].response_size, 5);
  EXPECT_EQ(rows[0].content_type, "text/plain");
  EXPECT_TRUE(batch().empty());

  s()->append(b, Side::request, "late");  // a removed flow takes no more changes
  EXPECT_TRUE(batch().empty());
}

// Against a model of what changed: every change of a stored flow reaches the next batch once, in
// id order, and never a flow that went (evicted, removed or cleared), also when the host takes no
// batch while thousands of flows come and go.
TEST_F(FlowStoreTest, EveryChangeOfAStoredFlowReachesTheNextBatchOnceInIdOrder) {
  limit({.flows = 8});
  std::deque<std::uint32_t> live;  // oldest first, as evicted
  std::set<std::uint32_t> changed;
  std::minstd_rand random(7);  // fixed, so a failure repeats
  auto next = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); };
  auto drop = [&](std::uint32_t id) {
    std::erase(live, id);
    changed.erase(id);
  };
  auto check_batch = [&] {
    EXPECT_EQ(batch(), std::vector<std::uint32_t>(changed.begin(), changed.end()));
    changed.clear();
  };
  for (int step = 0; step < 20000; ++step) {
    const std::uint32_t any = live.empty() ? 999999 : live[next(static_cast<std::uint32_t>(live.size()))];
    // Long runs without a batch, as from a host that stopped reading.
    const bool batches = (step / 2000) % 2 == 0;
    switch (next(batches ? 8 : 7)) {
      case 0:
      case 1: {
        const auto id = add();
        live.push_back(id);
        changed.insert(id);
        if (live.size() > 8) drop(live.front());
        break;
      }
      case 2:
        s()->respond(any, 200, {});
        if (!live.empty()) changed.insert(any);
        break;
      case 3:
        s()->append(any, Side::response, "x", 1, true);
        if (!live.empty()) changed.insert(any);
        break;
      case 4:
        s()->append(999999, Side::request, "x");  // no such flow: no change
        break;
      case 5:
        if (next(4) == 0) {
          const std::uint32_t gone[] = {any};
          s()->remove(gone);
          if (!live.empty()) drop(any);
        }
        break;
      case 6:
        if (next(500) == 0) {
          s()->clear();
          live.clear();
          changed.clear();
        }
        break;
      default:
        check_batch();
    }
  }
  check_batch();
  EXPECT_TRUE(batch().empty());
}

TEST_F(FlowStoreTest, NextBatchReturnsAtOnceOrWakesOnAWrite) {
  EXPECT_TRUE(batch(20ms).empty());

  const auto a = add();
  EXPECT_EQ(batch(60s), (std::vector<std::uint32_t>{a}));  // pending: no wait

  // Each write finds nothing marked, so each must wake the waiter; a lost wake-up would only show
  // as the wait running out, so the wait is longer than the test waits for it.
  const auto b = add();
  for (auto write : std::vector<std::function<void()>>{[&] { s()->finish(a); }, [&] { add(); },
                                                       [&] { s()->respond(b, 200, {}); }}) {
    batch();
    auto waiting = std::async(std::launch::async, [&] { return store_->next_batch(120s).size(); });
    std::this_thread::sleep_for(50ms);
    write();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 1u);
  }
}

TEST_F(FlowStoreTest, ChangesRightAfterABatchGatherWithinTheWaitOnly) {
  const auto a = add();
  EXPECT_EQ(batch(), (std::vector<std::uint32_t>{a}));
  // Within the gap after a batch: a zero wait still hands the change over instead of holding it.
  s()->finish(a);
  EXPECT_EQ(batch(0ms), (std::vector<std::uint32_t>{a}));
  // A long wait hands over whatever gathered in the gap, in one batch.
  const auto b = add();
  s()->respond(b, 200, {});
  s()->append(a, Side::response, "late");
  EXPECT_EQ(batch(60s), (std::vector<std::uint32_t>{a, b}));
  EXPECT_TRUE(batch().empty());
}

TEST_F(FlowStoreTest, BodiesKeepFourMebibytesAndCountTheRest) {
  const auto id = add();
  s()->respond(id, 200, {{"content-encoding", "gzip"}});
  const std::string big = test::gzip(std::string(5u << 20, 'z')) + std::string(5u << 20, '\x01');
  s()->append(id, Side::response, std::string_view(big).substr(0, 5u << 20));
  EXPECT_EQ(row(id).response_size, 5242880);

  const auto d = s()->detail(id);
  ASSERT_TRUE(d && d->response);
  EXPECT_TRUE(d->response->truncated);
  EXPECT_EQ(d->response->size, 5242880);
  EXPECT_FALSE(d->response->text);  // cut: shown as kept, not decoded
  ASSERT_TRUE(d->response->base64);
  EXPECT_EQ(d->response->base64->size(), (4194304u + 2) / 3 * 4);

  s()->append(id, Side::response, "more");  // a late chunk still counts
  EXPECT_EQ(row(id).response_size, 5242884);
}

// A full store hands the pages of the large bodies it evicts to the next ones: each must hold its
// own bytes only, whatever size it turns out to have, and the bookkeeping must count what it holds.
TEST_F(FlowStoreTest, LargeBodiesOfEvictedFlowsHoldOnlyTheirOwnBytes) {
  constexpr std::size_t MiB = 1u << 20;
  FlowLimits limits;
  limits.bytes = 10 * MiB;
  limit(limits);
  struct Case {
    std::size_t declared;  // the length the side announced
    std::size_t sent;      // what came before it ended
  };
  const Case cases[] = {{4 * MiB, 4 * MiB}, {4 * MiB, MiB + 3}, {4 * MiB + 7, 4 * MiB + 7},
                        {5 * MiB, 5 * MiB}, {4 * MiB - 9, 4 * MiB - 9}, {4 * MiB, 0}};
  std::vector<std::pair<std::uint32_t, std::string>> last;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      const Case c = cases[k];
      const auto id = add("http://example.com/" + std::to_string(round) + "/" + std::to_string(k), "POST");
      const std::string body(c.sent, static_cast<char>('a' + (round * 7 + k) % 26));
      for (std::size_t at = 0; at < body.size(); at += 100000) {
        s()->append(id, Side::request, std::string_view(body).substr(at, 100000), c.declared);
      }
      s()->request_done(id);
      last.emplace_back(id, body.substr(0, std::min(body.size(), limits.body_bytes)));
    }
  }
  int seen = 0;
  for (const auto& [id, want] : last) {
    const auto request = s()->request_of(id);
    if (!request) continue;  // evicted
    ++seen;
    EXPECT_EQ(request->body.size(), want.size()) << id;
    EXPECT_TRUE(request->body == want) << id;
  }
  EXPECT_GE(seen, 2);
}

TEST_F(FlowStoreTest, RequestOfTellsWhetherTheBodyIsWhole) {
  limit({.body_bytes = 4});
  const auto whole = add("http://a/", "POST"), cut = add("http://a/", "POST");
  s()->append(whole, Side::request, "abcd");
  s()->append(cut, Side::request, "abcde");
  const auto w = s()->request_of(whole), c = s()->request_of(cut);
  ASSERT_TRUE(w && c);
  EXPECT_TRUE(w->complete);
  EXPECT_FALSE(c->complete);
  EXPECT_EQ(c->body, "abcd");
  EXPECT_EQ(c->method, "POST");
  EXPECT_FALSE(s()->request_of(77));
}

TEST_F(FlowStoreTest, WebSocketMessagesPastTheLimitAreCountedNotKept) {
  const auto id = add("ws://chat/");
  for (int i = 0; i < 5001; ++i) s()->message(id, i % 2 == 0, WsKind::text, "hi", 2);
  EXPECT_EQ(row(id).messages, 5001u);
  EXPECT_EQ(s()->detail(id)->messages.size(), 5000u);
}

TEST_F(FlowStoreTest, WebSocketMessagesCountTheBase64TheyHold) {
  // 450 payload bytes are 600 Base64 bytes: with the older flow's 500 that is over the limit.
  limit({.flows = 10, .bytes = 1000, .body_bytes = 1000, .messages = 100});
  const auto older = add();
  s()->append(older, Side::response, std::string(500, 'r'));
  const auto ws = add("ws://chat/");
  s()->message(ws, false, WsKind::binary, std::string(450, '\xff'), 450);
  EXPECT_FALSE(s()->summary(older));
  EXPECT_EQ(s()->detail(ws)->messages.at(0).base64->size(), 600u);
}

TEST_F(FlowStoreTest, ALoneConversationCutsItsOldestPayloadsToTheByteLimit) {
  limit({.flows = 10, .bytes = 1000, .body_bytes = 1000, .messages = 100});
  const auto ws = add("ws://chat/");
  for (int i = 0; i < 60; ++i) {
    if (i % 2 == 0) {
      s()->message(ws, true, WsKind::binary, std::string(75, static_cast<char>(i)), 75);  // 100 in Base64
    } else {
      s()->message(ws, false, WsKind::text, std::string(100, static_cast<char>('a' + i % 26)), 100);
    }
  }
  EXPECT_EQ(row(ws).messages, 60u);
  const auto d = s()->detail(ws);
  ASSERT_EQ(d->messages.size(), 60u);
  std::size_t held = 0, whole = 0;
  for (std::size_t i = 0; i < d->messages.size(); ++i) {
    const WsMessage& m = d->messages[i];
    const std::string& shown = m.text ? *m.text : *m.base64;
    EXPECT_EQ(m.text.has_value(), i % 2 == 1) << i;  // the form stays: one of text and Base64
    EXPECT_EQ(m.size, i % 2 == 0 ? 75 : 100) << i;   // sizes on the wire stay
    held += shown.size();
    if (!shown.empty()) {
      EXPECT_FALSE(m.truncated) << i;
      ++whole;
    } else {
      EXPECT_TRUE(m.truncated) << i;
      EXPECT_EQ(whole, 0u) << "a cut message after a whole one at " << i;
    }
  }
  EXPECT_LE(held, 1000u);
  EXPECT_EQ(whole, 10u);  // the newest ten fill the limit exactly
  EXPECT_EQ(*d->messages.back().text, std::string(100, static_cast<char>('a' + 59 % 26)));
}

TEST_F(FlowStoreTest, WebSocketPayloadsAreShownAsTextOrBase64) {
  const std::string binary("\x00\x01\xFF", 3);
  struct Case {
    const char* label;
    WsKind kind;
    std::string data;
    std::uint64_t size;
    std::optional<std::string> text, base64;
  } cases[] = {
      {"close with reason", WsKind::close, "\x03\xE8" "bye", 5, "1000 bye", std::nullopt},
      {"close without reason", WsKind::close, "\x03\xE8", 2, "1000", std::nullopt},
      {"close of one byte", WsKind::close, "\x03", 1, "", std::nullopt},
      {"close reason not UTF-8", WsKind::close, "\x0F\xA0\xFF", 3, "4000 \xEF\xBF\xBD", std::nullopt},
      {"text", WsKind::text, "caf\xC3\xA9", 5, "caf\xC3\xA9", std::nullopt},
      {"text cut inside a character", WsKind::text, "ab\xE2\x82", 9, "ab", std::nullopt},
      {"text not UTF-8 and whole", WsKind::text, "ab\xE2\x82", 4, std::nullopt, "YWLigg=="},
      {"ping", WsKind::ping, "p", 1, "p", std::nullopt},
      {"binary", WsKind::binary, binary, 3, std::nullopt, "AAH/"},
  };
  const auto id = add("ws://chat/");
  for (const auto& c : cases) s()->message(id, true, c.kind, c.data, c.size);
  const auto d = s()->detail(id);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->messages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& m = d->messages[i];
    const auto& c = cases[i];
    EXPECT_EQ(m.text, c.text) << c.label;
    EXPECT_EQ(m.base64, c.base64) << c.label;
    EXPECT_EQ(m.truncated, c.size > c.data.size()) << c.label;
    EXPECT_EQ(m.size, static_cast<double>(c.size)) << c.label;
    EXPECT_EQ(m.kind, c.kind) << c.label;
  }
}

TEST_F(FlowStoreTest, SearchLooksInUrlsDecodedBodiesAndMessageTexts) {
  const auto by_url = add("http://Shop.example/Checkout");
  const auto gz_response = add("http://a/1");
  s()->respond(gz_response, 200, {{"Content-Encoding", "gzip"}});
  s()->append(gz_response, Side::response, test::gzip(R"({"word":"needle", "city":"straße"})"));
  const auto br_request = add("http://a/2", "POST", {{"content-encoding", "br"}});
  s()->append(br_request, Side::request, test::brotli_hello);
  const auto plain_request = add("http://a/5", "POST", {{"content-type", "text/plain"}});
  s()->append(plain_request, Side::request, "A Plain REQUEST body, lowered as it leaves the store");
  const auto body_without_head = add("http://a/3");
  s()->append(body_without_head, Side::response, "orphan");  // no response head: not searched
  const auto ws = add("ws://a/4");
  s()->message(ws, true, WsKind::text, "Ping Pong", 9);
  s()->message(ws, true, WsKind::binary, "secret", 6);  // Base64 messages are not searched

  struct Case {
    std::string query;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"NEEDLE", {gz_response}},
      {"STRASSE", {}},  // lower-casing does not fold ß to ss
      {"STRAßE", {gz_response}},
      {"checkout", {by_url}},
      {"HELLO AGAIN", {br_request}},
      {"plain request BODY", {plain_request}},
      {"pong", {ws}},
      {"orphan", {}},
      {"secret", {}},
      {"://a/", {gz_response, br_request, plain_request, body_without_head, ws}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(s()->search(c.query), c.want) << c.query;
}

// Plain bodies are lowered sixteen bytes at a time: capitals on both sides of each step's edges and
// the characters just outside A-Z must come out as one byte at a time would lower them, and a
// body with any non-ASCII byte still gets full lower-casing.
TEST_F(FlowStoreTest, SearchLowersPlainBodiesAsAByteAtATimeWould) {
  const std::string ascii = "@[`{ 0123ABCDEFGHIJKLMNOPQRSTUVWXYZ@Z[A`z{Tail";  // 46 bytes: a tail past the words
  const auto plain = add("http://a/plain");
  s()->respond(plain, 200, {});
  s()->append(plain, Side::response, ascii);
  const auto wide = add("http://a/wide");
  s()->respond(wide, 200, {});
  s()->append(wide, Side::response, "1234567\xc3\x84RGER ZUR\xc3\x9c" "CK");  // ÄRGER ZURÜCK, Ä across a word edge

  struct Case {
    std::string query;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"0123abcdefgh", {plain}},     // capitals ending the first word and starting the next
      {"stuvwxyz@z[a`z{tail", {plain}},  // neighbours of A and Z stay as they are; the tail too
      {"@[`{", {plain}},
      {"@Z[A`Z{", {plain}},
      {"@z[a`z{", {plain}},
      {"`{ 0123", {plain}},
      {"[a`", {plain}},
      {"{a", {}},  // '[' is not a capital '{'
      {"\xc3\xa4rger zur\xc3\xbc" "ck", {wide}},  // äRGER ZURüCK: Unicode lowering
      {"ÄRGER", {wide}},
  };
  for (const auto& c : cases) EXPECT_EQ(s()->search(c.query), c.want) << c.query;
}

TEST_F(FlowStoreTest, EndingsSetStateErrorAndDuration) {
  const auto tunnel = s()->tunnel("example.com", 443, std::nullopt);
  s()->tunnel_closed(tunnel, 10, 20, std::nullopt);
  auto t = row(tunnel);
  EXPECT_EQ(t.state, FlowState::tunnel);
  EXPECT_EQ(t.request_size, 10);
  EXPECT_EQ(t.response_size, 20);
  EXPECT_TRUE(t.duration_ms);
  EXPECT_FALSE(t.error);

  const auto broken = s()->tunnel("example.com", 443, std::nullopt);
  s()->tunnel_closed(broken, 1, 0, "Connection reset");
  EXPECT_EQ(row(broken).state, FlowState::failed);
  EXPECT_EQ(row(broken).error, "Connection reset");

  const auto refused = s()->tunnel("example.com", 443, std::nullopt);
  s()->pause(refused, Hold{Side::request, "r1"});
  s()->distrust(refused, "The client refused the certificate");
  auto r = row(refused);
  EXPECT_EQ(r.state, FlowState::failed);
  EXPECT_TRUE(r.untrusted);
  EXPECT_EQ(r.error, "The client refused the certificate");
  EXPECT_EQ(r.paused, Side::request);  // distrust leaves a hold as it is
  EXPECT_EQ(r.paused_by, "r1");

  const auto failed = add();
  s()->pause(failed, Hold{Side::response, "r2"});
  s()->fail(failed, "Blocked by a rule");
  const auto first = row(failed);
  EXPECT_FALSE(first.paused);
  EXPECT_FALSE(first.paused_by);
  std::this_thread::sleep_for(2ms);
  s()->finish(failed);
  const auto later = row(failed);
  EXPECT_EQ(later.state, FlowState::failed);
  EXPECT_EQ(later.error, "Blocked by a rule");
  EXPECT_GT(*later.duration_ms, *first.duration_ms);
  EXPECT_FALSE(later.untrusted);
}

TEST_F(FlowStoreTest, HeadsAndRewritesReplaceWhatWasRecorded) {
  limit({.body_bytes = 16});
  const auto id = add("http://a.example/old", "GET", {{"Host", "a.example"}});
  s()->ruled(id, {"Mock users", "Delay"}, true);
  s()->sent(id, {{"Host", "a.example"}, {"X-Edited", "1"}});
  s()->remote(id, "https://b.example/old");
  s()->append(id, Side::request, "0123456789");

  const std::string body = R"({"query":"query Q { a }"})";  // longer than 16: cut
  s()->rewrite_request(id, "POST", "HTTPS://b.example:8443/new?x=1", Message{{{"X-New", "y"}}, body});
  auto r = row(id);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.host, "b.example");
  EXPECT_EQ(r.path, "/new?x=1");
  EXPECT_TRUE(r.edited);
  EXPECT_EQ(r.request_size, static_cast<double>(body.size()));
  EXPECT_FALSE(r.graphql);  // the kept bytes are not whole JSON
  EXPECT_EQ(r.rules, (std::vector<std::string>{"Mock users", "Delay"}));
  EXPECT_TRUE(r.mocked);
  EXPECT_EQ(r.remote, "https://b.example/old");
  auto req = s()->request_of(id);
  EXPECT_EQ(req->headers, (HeaderList{{"X-New", "y"}}));
  EXPECT_EQ(req->body, body.substr(0, 16));

  s()->respond(id, 200, {{"content-TYPE", "text/html"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(row(id).content_type, "text/html");
  EXPECT_TRUE(row(id).ttfb_ms);
  s()->append(id, Side::response, "abc");
  s()->rewrite_response(id, 404, Message{{{"X-A", "b"}}, "gone"});
  r = row(id);
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.content_type);
  EXPECT_EQ(r.response_size, 4);
  const auto d = s()->detail(id);
  EXPECT_EQ(d->response->text, "gone");
  EXPECT_EQ(d->response->headers, (HeaderList{{"X-A", "b"}}));
}

TEST_F(FlowStoreTest, RequestDoneFindsGraphqlUnlessTheMethodIsGet) {
  const std::string body = R"({"query":"query Feed { a }","operationName":"Named"})";
  struct Case {
    std::string method;
    std::optional<std::string> want;
  } cases[] = {{"POST", "Named"}, {"get", "Named"}, {"GET", std::nullopt}};
  for (const auto& c : cases) {
    const auto id = add("http://a/graphql", c.method);
    s()->append(id, Side::request, body);
    s()->request_done(id);
    EXPECT_EQ(row(id).graphql, c.want) << c.method;
  }
  // A GET keeps what an earlier rewrite found.
  const auto id = add("http://a/graphql", "GET");
  s()->rewrite_request(id, "GET", "http://a/graphql", Message{{}, body});
  s()->request_done(id);
  EXPECT_EQ(row(id).graphql, "Named");
}

TEST_F(FlowStoreTest, ImportRecordsTheExchangeWithOrWithoutStatus) {
  ImportedFlow with;
  with.method = "GET";  // graphql is read whatever the method
  with.url = "https://api.example/graphql?v=1";
  with.version = "HTTP/2";
  with.request = {{{"Content-Type", "application/json"}}, R"({"query":"query Feed { a }"})"};
  with.response = Message{{{"Content-Type", "application/json"}}, "{}"};
  with.started = 1700000000000;
  with.status = 200;
  with.duration_ms = 12.5;

  ImportedFlow without = with;
  without.status.reset();
  without.duration_ms.reset();
  without.ttfb_ms = 3;

  ImportedFlow no_response = with;
  no_response.response.reset();

  const auto a = s()->import(with), b = s()->import(without), c = s()->import(no_response);
  const auto ra = row(a), rb = row(b), rc = row(c);
  EXPECT_EQ(ra.state, FlowState::done);
  EXPECT_EQ(ra.status, 200);
  EXPECT_EQ(ra.started, 1700000000000);
  EXPECT_EQ(ra.duration_ms, 12.5);
  EXPECT_FALSE(ra.ttfb_ms);  // the record's value replaces the measured one
  EXPECT_EQ(ra.graphql, "Feed");
  EXPECT_EQ(ra.host, "api.example");
  EXPECT_EQ(ra.path, "/graphql?v=1");
  EXPECT_EQ(ra.client, (FlowClient{"Imported", ClientKind::import, std::nullopt}));
  EXPECT_EQ(ra.response_size, 2);
  EXPECT_EQ(s()->detail(a)->version, "HTTP/2");

  EXPECT_EQ(rb.state, FlowState::failed);
  EXPECT_EQ(rb.status, 0);
  EXPECT_FALSE(rb.error);
  EXPECT_FALSE(rb.duration_ms);
  EXPECT_EQ(rb.ttfb_ms, 3);

  EXPECT_FALSE(rc.status);
  EXPECT_EQ(rc.state, FlowState::done);
  EXPECT_FALSE(s()->detail(c)->response);
}

// A reader woken by the import's first change takes the row there and then: it must be the
// record as imported, never a flow still being filled in.
TEST_F(FlowStoreTest, AnImportedFlowIsSeenWholeByTheFirstReaderItWakes) {
  ImportedFlow record;
  record.method = "POST";
  record.url = "https://api.example/items";
  record.request = {{{"content-type", "text/plain"}}, "sent"};
  record.response = Message{{{"content-type", "application/json"}}, "{\"ok\":1}"};
  record.status = 201;
  record.duration_ms = 40;
  record.started = 1700000000000;
  std::vector<FlowSummary> seen;
  store_->when_changed([&] {
    auto due = std::chrono::steady_clock::now();
    if (auto rows = store_->take_batch(due, true)) seen = std::move(*rows);
  });
  const auto id = s()->import(record);
  ASSERT_EQ(seen.size(), 1u);
  const FlowSummary& first = seen.front();
  EXPECT_EQ(first.id, id);
  EXPECT_EQ(first.state, FlowState::done);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_EQ(first.request_size, 4);
  EXPECT_EQ(first.response_size, 8);
  EXPECT_EQ(first.duration_ms, 40);
  EXPECT_FALSE(first.ttfb_ms);  // the record had none; none is measured for it
  EXPECT_EQ(s()->detail(id)->response->headers, record.response->headers);
}

TEST_F(FlowStoreTest, UnknownIdsChangeNothing) {
  const auto id = add();
  batch();
  s()->append(42, Side::request, "x");
  s()->message(42, true, WsKind::text, "x", 1);
  s()->rewrite_request(42, "GET", "http://x/", Message{{}, "body"});
  s()->fail(42, "gone");
  EXPECT_TRUE(batch().empty());
  EXPECT_FALSE(s()->summary(42));
  EXPECT_EQ(row(id).state, FlowState::pending);
}

TEST_F(FlowStoreTest, WritersOnManyThreadsKeepTheBookkeeping) {
  limit({.flows = 50, .bytes = 4000, .body_bytes = 100, .messages = 5});
  std::atomic<bool> done{false};
  auto reader = std::async(std::launch::async, [&] {
    // At least one pull, however late the thread starts: on a busy machine it may start only
    // once the writers have ended, and the rows they left are still its to read.
    std::size_t rows = 0;
    do rows += store_->next_batch(5ms).size();
    while (!done);
    return rows;
  });
  // Searches and details keep decoded answers while the writers evict their flows.
  const std::string zipped = test::gzip(std::string(70, 'r'));
  auto looker = std::async(std::launch::async, [&] {
    std::size_t shown = 0;
    for (std::uint32_t id = 1; !done; id = id % 1200 + 1) {
      if (id % 7 == 0) store_->search("rrr");
      if (auto d = store_->detail(id); d && d->response && d->response->text == std::string(70, 'r')) ++shown;
    }
    return shown;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const auto id = add("http://a/" + std::to_string(i), "POST");
        store_->append(id, Side::request, std::string(60, 'q'));
        store_->message(id, true, WsKind::text, "hello", 5);
        if (i % 2 == 0) {
          store_->respond(id, 200, {});
          store_->append(id, Side::response, std::string(70, 'r'));
        } else {
          store_->respond(id, 200, {{"Content-Encoding", "gzip"}});
          store_->append(id, Side::response, zipped);
        }
        store_->finish(id);
        if (i % 50 == 0) store_->search("hello");
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  EXPECT_GT(reader.get(), 0u);
  looker.get();
  EXPECT_TRUE(store_->consistent());
  EXPECT_LE(store_->next_batch(0ms).size(), 50u);
}

}  // namespace
}  // namespace tovran::proxy

namespace tovran::proxy {
namespace {

// A decode parked as it starts until the test lets it go.
struct ParkedDecode {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline int parked = 0;
  static inline bool released = false;
  static inline std::atomic<bool> armed = false;

  static void park() {
    std::unique_lock lock(mutex);
    ++parked;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
  }
  static bool wait_parked() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [] { return parked > 0; });
  }
  static void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  ParkedDecode() {
    parked = 0;
    released = false;
    armed = true;
  }
  ~ParkedDecode() {
    release();
    armed = false;
  }
};

}  // namespace

// Decodes started in this program.
std::atomic<int> decodes_started{0};

// Takes the place of the library's empty definition in this program.
void decode_starting() {
  decodes_started.fetch_add(1);
  if (ParkedDecode::armed) ParkedDecode::park();
}

namespace {

TEST(FlowStoreRecording, NeverWaitsForASearchOrADetail) {
  for (const bool searching : {true, false}) {
    FlowStore store;
    const auto id = store.insert(FlowStore::blank("POST", "http://a.test/", "http", "a.test", "/", std::nullopt),
                                 "HTTP/1.1", {{"Content-Encoding", "gzip"}});
    const std::string body = test::gzip("a body to look through");
    store.append(id, Side::request, body);
    ParkedDecode parked;
    auto reader = std::async(std::launch::async, [&] {
      if (searching) return store.search("nothing like it").size();
      return store.detail(id) ? std::size_t{1} : std::size_t{0};
    });
    ASSERT_TRUE(ParkedDecode::wait_parked());
    // The reader is inside a decode now; every writer still goes through.
    store.append(id, Side::request, "more");
    store.respond(id, 200, {});
    store.message(id, true, WsKind::text, "hi", 2);
    const auto next = store.insert(FlowStore::blank("GET", "http://b.test/", "http", "b.test", "/", std::nullopt),
                                   "HTTP/1.1", {});
    store.finish(next);
    EXPECT_EQ(store.summary(id)->request_size, static_cast<double>(body.size() + 4));
    // Still parked: nothing above waited for it.
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ParkedDecode::release();
    EXPECT_EQ(reader.get(), searching ? 0u : 1u);
  }
}

TEST(FlowStoreSearch, FindsTextAtTheStartOfACutCompressedBody) {
  FlowLimits limits;
  limits.body_bytes = 4096;
  FlowStore store(limits);
  std::string text = "findme ";
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919u % 104729u) + " ";
  const std::string zipped = test::gzip(text);
  ASSERT_GT(zipped.size(), limits.body_bytes);
  const auto id = store.insert(FlowStore::blank("GET", "http://a.test/", "http", "a.test", "/", std::nullopt),
                               "HTTP/1.1", {});
  store.respond(id, 200, {{"Content-Encoding", "gzip"}});
  store.append(id, Side::response, zipped);
  EXPECT_EQ(store.search("FINDME"), std::vector<std::uint32_t>{id});
}

TEST(FlowStoreSearch, DecodesEachBodyOnlyAsFarAsWhatIsKeptOfItBounds) {
  // 200 small bodies decoding to 64 MiB each cost a search half a minute, every time.
  FlowStore store;
  const auto stored = [&](const std::string& text) {
    const auto id = store.insert(FlowStore::blank("GET", "http://a.test/", "http", "a.test", "/", std::nullopt),
                                 "HTTP/1.1", {});
    store.respond(id, 200, {{"Content-Encoding", "gzip"}});
    store.append(id, Side::response, test::gzip(text), std::nullopt, true);
    return id;
  };
  std::string early(64u << 20, 'a');
  early.replace(1000, 6, "needle");
  std::string late(64u << 20, 'a');
  late.replace(late.size() - 6, 6, "needle");
  const auto found = stored(early);
  stored(late);
  EXPECT_EQ(store.search("NEEDLE"), std::vector<std::uint32_t>{found});
}

TEST(FlowStoreSearch, StopsAtTheNextFlowOnceCancelled) {
  FlowStore store;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    const auto id = store.insert(FlowStore::blank("POST", "http://a.test/", "http", "a.test", "/", std::nullopt),
                                 "HTTP/1.1", {{"Content-Encoding", "gzip"}});
    store.append(id, Side::request, test::gzip("the same words"), std::nullopt, true);
    ids.push_back(id);
  }
  Cancel cancelled;
  cancelled.cancel();
  EXPECT_EQ(store.search("words", cancelled), std::vector<std::uint32_t>{});
  {
    // Cancelled while it decodes the first flow's body: that flow is searched, no other.
    Cancel cancel;
    ParkedDecode parked;
    auto search = std::async(std::launch::async, [&] { return store.search("words", cancel); });
    ASSERT_TRUE(ParkedDecode::wait_parked());
    cancel.cancel();
    ParkedDecode::release();
    EXPECT_EQ(search.get(), std::vector<std::uint32_t>{ids.front()});
  }
  EXPECT_EQ(store.search("words"), ids);
}

// Decodes started while `look` runs.
int decodes_in(const std::function<void()>& look) {
  const int before = decodes_started.load();
  look();
  return decodes_started.load() - before;
}

// A finished flow with the given request and answer, as an import stores it.
std::uint32_t exchange(FlowStore& store, Message request, std::optional<Message> response) {
  ImportedFlow record;
  record.method = "POST";
  record.url = "http://a.test/";
  record.request = std::move(request);
  record.response = std::move(response);
  record.status = 200;
  return store.import(record);
}

std::uint32_t answered(FlowStore& store, std::string body, std::optional<std::string> encoding = "gzip") {
  HeaderList headers;
  if (encoding) headers.emplace_back("Content-Encoding", *encoding);
  return exchange(store, Message{}, Message{std::move(headers), std::move(body)});
}

// About `size` bytes of text that compresses as ordinary text does, starting with `start`.
std::string numbers(std::string start, std::size_t size) {
  for (unsigned i = 0; start.size() < size; ++i) start += std::to_string(i * 7919u % 104729u) + " ";
  start.resize(size);
  return start;
}

TEST(FlowStoreDecoded, SearchesAndDetailsDecodeEachBodyOnce) {
  // A search over 100 answers of 1 MiB compressed by gzip took 14 times the same search over
  // them stored plain: every search decoded every body again, and so did every detail.
  FlowStore store;
  const std::string json = R"({"city":"Straße","word":"Needle"})";
  const std::string counted = numbers("counted ", 100000);
  const std::string hello = "Hello from brotli, hello again.";
  const auto gz = answered(store, test::gzip(json));
  const auto br = exchange(store, Message{{{"content-encoding", "br"}}, test::brotli_hello}, std::nullopt);
  const auto deflated = answered(store, test::raw_deflate(counted), "deflate");
  const auto plain = answered(store, "a plain needle", std::nullopt);
  const auto broken = answered(store, "not gzip at all");  // what fails to decode fails once
  std::vector<std::uint32_t> found;
  EXPECT_EQ(decodes_in([&] { found = store.search("needle"); }), 4);
  EXPECT_EQ(found, (std::vector<std::uint32_t>{gz, plain}));
  struct Case {
    std::string query;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"NEEDLE", {gz, plain}}, {"straße", {gz}},          {"hello again", {br}},
      {"counted 0 ", {deflated}}, {"gzip at all", {broken}}, {"nowhere", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodes_in([&] { found = store.search(c.query); }), 0) << c.query;
    EXPECT_EQ(found, c.want) << c.query;
  }
  std::optional<FlowDetail> gz_detail, br_detail, deflated_detail, broken_detail;
  EXPECT_EQ(decodes_in([&] {
              gz_detail = store.detail(gz);
              br_detail = store.detail(br);
              deflated_detail = store.detail(deflated);
              broken_detail = store.detail(broken);
            }),
            0);
  EXPECT_EQ(gz_detail->response->text, json);
  EXPECT_EQ(br_detail->request.text, hello);
  EXPECT_EQ(deflated_detail->response->text, counted);
  EXPECT_EQ(broken_detail->response->text, "not gzip at all");
  // A detail first keeps what it decodes for the searches after it.
  const auto later = answered(store, test::gzip("shown first"));
  EXPECT_EQ(decodes_in([&] { EXPECT_EQ(store.detail(later)->response->text, "shown first"); }), 1);
  EXPECT_EQ(decodes_in([&] { EXPECT_EQ(store.search("shown first"), std::vector<std::uint32_t>{later}); }), 0);
  EXPECT_GE(store.bytes().decoded, json.size() + hello.size() + counted.size());
  EXPECT_TRUE(store.consistent());
}

TEST(FlowStoreDecoded, TextsLiveOnlyInTheRoomTheFlowsLeaveAndGoFirst) {
  // Four answers decoding to the same length; the cap leaves room for two and a half of their texts.
  const auto fill = [](FlowStore& store) {
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(answered(store, test::gzip(numbers("answer " + std::to_string(i), 200000))));
    return ids;
  };
  FlowStore probe(FlowLimits{.bytes = 1u << 30});
  fill(probe);
  probe.search("anything");
  const std::uint64_t flows = probe.bytes().flows, one = probe.bytes().decoded / 4;
  ASSERT_EQ(probe.bytes().decoded, 4 * one);
  ASSERT_GE(one, 200000u);

  FlowStore store(FlowLimits{.bytes = flows + 2 * one + one / 2});
  const auto ids = fill(store);
  const auto held = [&] { return std::pair(store.bytes().flows, store.bytes().decoded); };
  const auto all_there = [&](const std::vector<std::uint32_t>& wanted) {
    return std::ranges::all_of(wanted, [&](std::uint32_t id) { return store.summary(id).has_value(); });
  };
  // A search keeps what fits, oldest first, and counts it; no flow goes for it.
  EXPECT_EQ(decodes_in([&] { EXPECT_EQ(store.search("answer"), ids); }), 4);
  EXPECT_EQ(held(), std::pair(flows, 2 * one));
  EXPECT_EQ(decodes_in([&] { EXPECT_EQ(store.search("answer 3"), std::vector<std::uint32_t>{ids[3]}); }), 2);
  EXPECT_EQ(decodes_in([&] { store.detail(ids[3]); }), 1);
  EXPECT_EQ(held(), std::pair(flows, 2 * one));
  EXPECT_TRUE(all_there(ids));

  // The flows need the room: the texts go first, the oldest flow's first, and no flow goes while
  // one is kept.
  const auto a = answered(store, std::string(one, 'p'), std::nullopt);
  EXPECT_EQ(held(), std::pair(flows + one, one));
  EXPECT_EQ(decodes_in([&] { store.detail(ids[1]); }), 0);
  EXPECT_EQ(decodes_in([&] { store.detail(ids[0]); }), 1);
  const auto b = answered(store, std::string(one, 'p'), std::nullopt);
  EXPECT_EQ(held(), std::pair(flows + 2 * one, std::uint64_t{0}));
  // Half a text's room left: searching a full store keeps nothing and pushes nothing out.
  EXPECT_EQ(decodes_in([&] { EXPECT_EQ(store.search("answer 2"), std::vector<std::uint32_t>{ids[2]}); }), 4);
  EXPECT_EQ(held(), std::pair(flows + 2 * one, std::uint64_t{0}));
  EXPECT_TRUE(all_there(ids) && all_there({a, b}));

  // Room made again fills again; a text goes with its flow.
  const std::uint32_t gone[] = {a, b};
  store.remove(gone);
  store.search("answer");
  EXPECT_EQ(held(), std::pair(flows, 2 * one));
  const std::uint32_t oldest[] = {ids[0]};
  store.remove(oldest);
  EXPECT_EQ(store.bytes().decoded, one);
  EXPECT_TRUE(store.consistent());
  // An answer rewritten larger takes the room at once.
  store.rewrite_response(ids[2], 200, Message{{}, std::string(3 * one, 'p')});
  EXPECT_EQ(store.bytes().decoded, 0u);
  EXPECT_TRUE(store.consistent());
  EXPECT_TRUE(all_there({ids[1], ids[2], ids[3]}));
  store.clear();
  EXPECT_EQ(held(), std::pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST(FlowStoreDecoded, AChangedBodyOrHeadNeverShowsTheTextOfWhatItWas) {
  const auto gz = [](std::string text) { return Message{{{"Content-Encoding", "gzip"}}, test::gzip(text)}; };
  struct Case {
    const char* label;
    std::function<void(FlowStore&, std::uint32_t)> change;
    std::string found, gone;  // queries the changed flow now matches and no longer matches
  } cases[] = {
      {"answer rewritten", [&](FlowStore& s, std::uint32_t id) { s.rewrite_response(id, 200, gz("omega answer")); },
       "omega answer", "alpha answer"},
      {"request rewritten",
       [&](FlowStore& s, std::uint32_t id) { s.rewrite_request(id, "POST", "http://a.test/", gz("omega sent")); },
       "omega sent", "alpha sent"},
      {"request head sent without its encoding", [](FlowStore& s, std::uint32_t id) { s.sent(id, {}); }, "alpha answer",
       "alpha sent"},
      {"answer head replaced", [](FlowStore& s, std::uint32_t id) { s.respond(id, 200, {}); }, "alpha sent",
       "alpha answer"},
      {"answer grown by another member",
       [](FlowStore& s, std::uint32_t id) { s.append(id, Side::response, test::gzip(" and omega")); },
       "alpha answer and omega", "nothing"},
  };
  for (const auto& c : cases) {
    FlowStore store;
    const auto id = exchange(store, gz("alpha sent"), gz("alpha answer"));
    EXPECT_EQ(store.search("alpha"), std::vector<std::uint32_t>{id}) << c.label;
    ASSERT_GT(store.bytes().decoded, 0u) << c.label;
    c.change(store, id);
    EXPECT_TRUE(store.consistent()) << c.label;
    EXPECT_EQ(store.search(c.found), std::vector<std::uint32_t>{id}) << c.label;
    EXPECT_EQ(store.search(c.gone), std::vector<std::uint32_t>{}) << c.label;
    const auto d = store.detail(id);
    const std::string shown = d->request.text.value_or("") + "|" + d->response->text.value_or("");
    EXPECT_NE(shown.find(c.found), std::string::npos) << c.label << ": " << shown;
    EXPECT_EQ(shown.find(c.gone), std::string::npos) << c.label << ": " << shown;
  }
  // Changed while a search decodes it: what that search decoded is not kept.
  FlowStore store;
  const auto id = answered(store, test::gzip("alpha answer"));
  std::future<std::vector<std::uint32_t>> search;
  {
    ParkedDecode parked;
    search = std::async(std::launch::async, [&] { return store.search("alpha"); });
    ASSERT_TRUE(ParkedDecode::wait_parked());
    store.rewrite_response(id, 200, gz("omega answer"));
  }
  EXPECT_EQ(search.get(), std::vector<std::uint32_t>{id});  // what it read
  EXPECT_EQ(store.bytes().decoded, 0u);
  EXPECT_EQ(store.search("alpha"), std::vector<std::uint32_t>{});
  EXPECT_EQ(store.detail(id)->response->text, "omega answer");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Two engine threads fill the store over and over with bodies that arrive in chunks, one with its
// length known up front and one without (grown by doubling, 600 KiB ends up in a 1 MiB block), then
// the host clears it. Measured in a child process of its own, so nothing else the tests allocate
// counts, and with bounds far above what the store should take.
TEST(FlowStoreMemory, ResidentSizeStaysNearTheByteCapAcrossRefillsAndFallsAfterClear) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator holds freed memory back on purpose";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr std::uint64_t MiB = 1 << 20;
        FlowLimits limits;
        limits.bytes = 32 * MiB;
        limits.body_bytes = MiB;
        FlowStore store(limits);
        const std::string chunk(64 * 1024, 'b');
        constexpr std::size_t body = 600 * 1024 + 1;
        const std::uint64_t base = resident_bytes();
        std::atomic<std::uint64_t> peak{base};
        const auto fill = [&](bool known) {
          for (int i = 0; i < 40 * 64; ++i) {  // forty times the cap through the store
            const auto id = store.insert(FlowStore::blank("GET", "http://a.test/", "http", "a.test", "/", std::nullopt),
                                         "HTTP/1.1", {});
            store.respond(id, 200, {});
            for (std::size_t at = 0; at < body; at += chunk.size()) {
              store.append(id, Side::response, std::string_view(chunk).substr(0, std::min(chunk.size(), body - at)),
                           known ? std::optional<std::uint64_t>(body) : std::nullopt);
            }
            store.finish(id);
            if (i % 16 == 0) {
              const std::uint64_t now = resident_bytes();
              std::uint64_t seen = peak.load();
              while (now > seen && !peak.compare_exchange_weak(seen, now)) {
              }
            }
          }
        };
        std::thread known(fill, true);
        std::thread unknown(fill, false);
        known.join();
        unknown.join();
        const bool consistent = store.consistent();
        store.clear();
        const std::uint64_t cleared = resident_bytes();
        const std::uint64_t grown = peak.load() - base;
        std::fprintf(stderr, "resident grew by %llu MiB at most, %lld MiB after clear\n",
                     static_cast<unsigned long long>(grown / MiB),
                     static_cast<long long>((static_cast<std::int64_t>(cleared) - static_cast<std::int64_t>(base)) /
                                            static_cast<std::int64_t>(MiB)));
        std::_Exit(consistent && grown <= 2 * limits.bytes + 16 * MiB && cleared <= base + 20 * MiB ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovran::proxy

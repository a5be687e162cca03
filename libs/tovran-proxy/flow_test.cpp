#include "tovran-proxy/flow.hpp"

#include <gtest/gtest.h>

#include "tovran-proxy/flow_store.hpp"

namespace tovran::proxy {
namespace {

using nlohmann::json;

TEST(FlowSummary, TunnelRowWritesEveryMemberInByteOrder) {
  FlowStore store;
  const auto id = store.tunnel("example.com", 443, std::nullopt);
  const json j = store.summary(id)->serialize();

  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "client", "contentType", "durationMs", "edited",  "error",        "graphql",     "host",
      "id",     "messages",    "method",     "mocked",  "path",         "paused",      "pausedBy",
      "remote", "requestSize", "responseSize", "rules", "scheme",       "started",     "state",
      "status", "ttfbMs",      "untrusted",  "url"};
  EXPECT_EQ(keys, want);

  EXPECT_EQ(j["method"], "CONNECT");
  EXPECT_EQ(j["url"], "example.com:443");
  EXPECT_EQ(j["scheme"], "https");
  EXPECT_EQ(j["path"], "");
  EXPECT_EQ(j["state"], "pending");
  EXPECT_TRUE(j["status"].is_null());
  EXPECT_TRUE(j["client"].is_null());
  EXPECT_TRUE(j["paused"].is_null());
  EXPECT_TRUE(j["pausedBy"].is_null());
  EXPECT_TRUE(j["id"].is_number_unsigned());
  EXPECT_TRUE(j["messages"].is_number_unsigned());
  EXPECT_TRUE(j["requestSize"].is_number_float());
  EXPECT_TRUE(j["started"].is_number_float());
  EXPECT_GT(j["started"].get<double>(), 1.6e12);
  EXPECT_EQ(j["rules"], json::array());
}

TEST(FlowSummary, WritesHeldSideClientAndStatusTypes) {
  FlowSummary s;
  s.client = FlowClient{"Pixel 8", ClientKind::device, std::nullopt};
  s.paused = Side::response;
  s.paused_by = "rule-1";
  s.status = 204;
  s.state = FlowState::failed;
  const json j = s.serialize();
  EXPECT_EQ(j["client"].dump(), R"({"id":null,"kind":"device","name":"Pixel 8"})");
  EXPECT_EQ(j["paused"], "response");
  EXPECT_EQ(j["pausedBy"], "rule-1");
  EXPECT_TRUE(j["status"].is_number_unsigned());
  EXPECT_EQ(j["state"], "failed");

  const FlowClient imported{"Imported", ClientKind::import, "x"};
  EXPECT_EQ(imported.serialize().dump(), R"({"id":"x","kind":"import","name":"Imported"})");
}

TEST(FlowDetail, WritesNullResponseAndMessages) {
  FlowDetail d;
  d.version = "HTTP/1.1";
  d.request.headers = {{"Host", "a"}, {"X-Dup", "1"}, {"X-Dup", "2"}};
  d.request.text = "";
  json j = d.serialize();
  EXPECT_TRUE(j["response"].is_null());
  EXPECT_EQ(j["messages"], json::array());
  EXPECT_EQ(j["request"]["headers"].dump(), R"([["Host","a"],["X-Dup","1"],["X-Dup","2"]])");
  EXPECT_EQ(j["version"], "HTTP/1.1");

  WsMessage m;
  m.kind = WsKind::pong;
  m.base64 = "AA==";
  m.size = 1;
  d.messages.push_back(m);
  j = d.serialize();
  EXPECT_EQ(j["messages"][0].dump(),
            R"({"at":0.0,"base64":"AA==","kind":"pong","outgoing":false,"size":1.0,"text":null,"truncated":false})");
}

}  // namespace
}  // namespace tovran::proxy

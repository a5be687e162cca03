#include "tovran-lsp/message.hpp"

#include <gtest/gtest.h>

namespace tovran::lsp {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseBody, NestingBoundAndWhiteSpace) {
  EXPECT_TRUE(parse_body(nested(128)));
  EXPECT_FALSE(parse_body(nested(129)));
  EXPECT_FALSE(parse_body(std::string(100000, '[')));  // deep and unfinished: no recursion, no crash
  EXPECT_EQ(*parse_body(" {\"a\":1} \r\n"), Json({{"a", 1}}));
  for (std::string bad : {"", " ", "{", "[1,]", "1 2", "nul", "{\"a\":1}x"}) EXPECT_FALSE(parse_body(bad)) << bad;
}

TEST(Classify, MessagesTheServerStartsAndReplies) {
  struct Case {
    const char* body;
    const char* kind;  // notification, request, reply, dropped
    Json detail;       // method, id or outcome text
  };
  const Case cases[] = {
      {R"({"method":"a/b"})", "notification", "a/b"},
      {R"({"method":"a/b","id":"x7"})", "request", "x7"},
      {R"({"method":"a/b","id":null})", "request", nullptr},
      {R"({"id":3,"method":"m"})", "request", 3},
      {R"({"method":5})", "dropped", nullptr},
      {R"({"params":{}})", "dropped", nullptr},
      {R"({"id":"7","result":1})", "dropped", nullptr},
      {R"({"id":7.5,"result":1})", "dropped", nullptr},
      {R"({"id":9223372036854775808,"result":1})", "dropped", nullptr},
      {R"({"id":9223372036854775807,"result":1})", "reply", "1"},
      {R"({"id":2})", "reply", "null"},
      {R"({"id":2,"result":{"a":1},"error":{"code":-32000,"message":"no"}})", "reply", "the server refused (-32000): no"},
      {R"({"id":2,"error":{}})", "reply", "the server refused (0): no reason given"},
      {R"({"id":2,"error":"bad"})", "reply", "the server refused (0): no reason given"},
      {R"({"id":2,"error":{"code":1.5,"message":7}})", "reply", "the server refused (0): no reason given"},
      {R"([1])", "dropped", nullptr},
  };
  for (const auto& c : cases) {
    auto d = classify(*parse_body(c.body));
    const std::string kind = std::holds_alternative<Notification>(d) ? "notification"
                             : std::holds_alternative<Request>(d)    ? "request"
                             : std::holds_alternative<Reply>(d)      ? "reply"
                                                                     : "dropped";
    EXPECT_EQ(kind, c.kind) << c.body;
    if (auto* n = std::get_if<Notification>(&d)) {
      EXPECT_EQ(Json(n->method), c.detail);
      EXPECT_TRUE(n->params.is_null());
    }
    if (auto* r = std::get_if<Request>(&d)) {
      EXPECT_EQ(r->id, c.detail) << c.body;
    }
    if (auto* r = std::get_if<Reply>(&d)) {
      EXPECT_EQ(r->outcome ? r->outcome->dump() : r->outcome.error().text(), c.detail.get<std::string>()) << c.body;
    }
  }
}

TEST(Encode, InvalidUtf8FailsWithTheWritersText) {
  auto bad = encode(Json{{"text", std::string("\xff")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RpcError::Kind::failed);
  EXPECT_TRUE(bad.error().text().starts_with("encoding a message: ")) << bad.error().text();
  EXPECT_EQ(*encode(Json{{"b", 1}, {"a", nullptr}}), R"({"a":null,"b":1})");
}

}  // namespace
}  // namespace tovran::lsp

#include "tovran-lsp/message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>

namespace tovran::lsp {
namespace {

std::string nested(int depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// The value of a body that parses whole, within the depth bound.
std::optional<Json> value_of(std::string body) {
  auto parsed = parse_body(std::move(body));
  if (!parsed || parsed->too_deep) return std::nullopt;
  return std::move(parsed->value);
}

TEST(ParseBody, NestingBoundAndWhiteSpace) {
  EXPECT_EQ(value_of(nested(128)), Json::parse(nested(128)));
  EXPECT_EQ(value_of(" {\"a\":1} \r\n"), Json({{"a", 1}}));
  for (const char* bad : {"", " ", "{", "[1,]", "1 2", "nul", "{\"a\":1}x"}) EXPECT_FALSE(parse_body(bad)) << bad;
}

TEST(ParseBody, ValuesPastTheBoundAreLeftOutUnbuilt) {
  struct Case {
    std::string body;
    std::optional<Json> value;  // nothing: the body is refused
  } cases[] = {
      {nested(129), Json::parse(nested(128, "null"))},
      {nested(129, R"({"a":"]\"}"})"), Json::parse(nested(128, "null"))},
      {R"({"id":1,"result":)" + nested(200, R"("x",{})") + R"(,"jsonrpc":"2.0"})",
       Json({{"id", 1}, {"result", Json::parse(nested(127, "null"))}, {"jsonrpc", "2.0"}})},
      {"[" + nested(128) + "," + nested(2) + "]", Json::parse("[" + nested(127, "null") + "," + nested(2) + "]")},
      // Read past, a deep value must still end, and what follows it must still parse.
      {std::string(100000, '['), std::nullopt},  // no recursion, no crash
      {nested(130).substr(0, 259), std::nullopt},
      {"[" + nested(129) + " 1]", std::nullopt},
      {nested(128, R"(["\"])") + "]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_body(std::string(c.body));
    ASSERT_EQ(parsed.has_value(), c.value.has_value()) << c.body.substr(0, 300);
    if (!parsed) continue;
    EXPECT_TRUE(parsed->too_deep) << c.body.substr(0, 300);
    EXPECT_EQ(parsed->value, *c.value) << c.body.substr(0, 300);
  }
}

TEST(ParseBody, WhatTheGrammarAllows) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    std::optional<Json> want;  // nothing: the body is refused
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      // Surrogate escapes: pairs join, a lone half of either kind decodes as U+FFFD.
      {R"("\ud800")", Json(fffd)},
      {R"("\uDC00x")", Json(fffd + "x")},
      {R"("\ud800\u0041")", Json(fffd + "A")},
      {R"("\ud800\ud83d\ude00")", Json(fffd + "\xF0\x9F\x98\x80")},
      {R"(["\ud800","\ud800\""])", Json::array({fffd, fffd + "\""})},
      {R"("\ud800\u")", std::nullopt},
      // The other escapes, NUL included, and plain runs around them.
      {R"("a\"b\\c\/d\be\ff\ng\rh\ti\u0000j\u00e9\u20AC")",
       Json("a\"b\\c/d\be\ff\ng\rh\ti\0j\xC3\xA9\xE2\x82\xAC"s)},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", Json("caf\xC3\xA9 \xF0\x9F\x98\x80")},
      {R"("\x")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\u12g4")", std::nullopt},
      {"\"tab\there\"", std::nullopt},
      {"\"bad \xC3\"", std::nullopt},
      {"\"surrogate in UTF-8 \xED\xA0\x80\"", std::nullopt},
      {"\"unterminated", std::nullopt},
      {"\"unterminated\\", std::nullopt},
      // Numbers keep the value model's kinds.
      {"-0", Json(-0.0)},
      {"0", Json(uint64_t{0})},
      {"18446744073709551615", Json(uint64_t{18446744073709551615ull})},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"-9223372036854775808", Json(INT64_MIN)},
      {"-9223372036854775809", Json(-9223372036854775809.0)},
      {"1.5e3", Json(1500.0)},
      {"-2E-2", Json(-0.02)},
      {"1e-400", Json(0.0)},
      {"1e400", std::nullopt},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {"1e", std::nullopt},
      {"-", std::nullopt},
      // Objects: the last of repeated keys wins; a leading byte-order mark is passed over.
      {R"({"a":1,"a":2,"b":{}})", Json({{"a", 2}, {"b", Json::object()}})},
      {"\xEF\xBB\xBF[true,false,null]", Json::array({true, false, nullptr})},
      {R"({"a" 1})", std::nullopt},
      {R"({1:2})", std::nullopt},
      {"[tru]", std::nullopt},
      {"[1 2]", std::nullopt},
      {"\xEF\xBB\xBF", std::nullopt},
      {"1\0 2"s, std::nullopt},  // the model's parser stopped at a NUL and took this
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(c.body), c.want) << c.body;
  // Equality holds across number kinds and signs of zero; JSON.parse gives -0 for each of these.
  for (const char* zero : {"-0", "-0.0", "-0e0", "[-0]"}) {
    auto parsed = value_of(zero);
    ASSERT_TRUE(parsed) << zero;
    const Json& number = parsed->is_array() ? parsed->at(0) : *parsed;
    EXPECT_TRUE(number.is_number_float() && std::signbit(number.get<double>())) << zero;
  }
  // A quote or escape at every place within the eight bytes the plain runs are scanned by.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string text = std::string(at, 'x') + "\"" + std::string(20 - at, 'y');
    const std::string escaped = std::string(at, 'x') + "\\\"" + std::string(20 - at, 'y');
    EXPECT_EQ(value_of("\"" + escaped + "\""), Json(text)) << at;
    EXPECT_FALSE(parse_body("\"" + std::string(at, 'x') + "\n\"")) << at;
  }
}

TEST(ParseBody, ALongStringTakesTheBodysBufferAndWhatFollowsIsStillRead) {
  const std::string big(3 << 20, 'x');
  struct Case {
    std::string body;
    Json want;
    bool taken;  // whether the body is left empty
  };
  const Case cases[] = {
      {"\"" + big + "\"", Json(big), true},
      {R"({"id":1,"result":")" + big + R"(","more":[1,"two",{"three":3}]} )",
       Json({{"id", 1}, {"result", big}, {"more", Json::array({1, "two", {{"three", 3}}})}}), true},
      // A first long string takes the buffer; the second is copied from it.
      {"[\"" + big + "\",\"" + big.substr(0, 1 << 20) + "\"]", Json::array({big, big.substr(0, 1 << 20)}), true},
      // An escape, or a string short of half the body, leaves the body where it is.
      {"\"\\n" + big + "\"", Json("\n" + big), false},
      {"[\"" + big + "\",\"" + big + "\",\"" + big + "\"]", Json::array({big, big, big}), false},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    auto parsed = parse_body(std::move(body));
    ASSERT_TRUE(parsed) << c.body.substr(0, 40);
    EXPECT_TRUE(parsed->value == c.want) << c.body.substr(0, 40);
    EXPECT_EQ(body.empty(), c.taken) << c.body.substr(0, 40);
  }
  std::string broken = "[\"" + big + "\",nope]";
  EXPECT_FALSE(parse_body(std::move(broken)));
}

TEST(ParseBody, ARepeatedKeyReplacingTheStringThatTookTheBufferLeavesTheRestReadable) {
  // The replaced value owned the buffer the reader still reads from; freeing it there went on
  // reading freed memory. Each body at the threshold, above it, and at a lowered threshold.
  struct Size {
    std::size_t length;
    std::size_t takes_body_from;
  };
  for (const Size size : {Size{TAKES_BODY_FROM, TAKES_BODY_FROM}, Size{3 << 20, TAKES_BODY_FROM}, Size{100, 16}}) {
    const std::string big(size.length, 'x');
    struct Case {
      std::string body;
      Json want;
    };
    const Case cases[] = {
        {R"({"a":[")" + big + R"("],"a":0})", Json({{"a", 0}})},
        {R"({"a":")" + big + R"(","a":{"b":[1,"two"]},"c":null})", Json({{"a", {{"b", Json::array({1, "two"})}}}, {"c", nullptr}})},
        {R"({"jsonrpc":"2.0","id":4,"result":{"text":")" + big + R"("},"result":-0})",
         Json({{"jsonrpc", "2.0"}, {"id", 4}, {"result", -0.0}})},
        {R"({"jsonrpc":"2.0","method":"m","params":")" + big + R"(","params":{"n":1},"params":[true]})",
         Json({{"jsonrpc", "2.0"}, {"method", "m"}, {"params", Json::array({true})}})},
        {R"({"a":{"b":")" + big + R"(","b":1},"a":{"b":2}})", Json({{"a", {{"b", 2}}}})},
    };
    for (const auto& c : cases) {
      std::string body = c.body;
      auto parsed = parse_body(std::move(body), size.takes_body_from);
      ASSERT_TRUE(parsed) << size.length << " " << c.body.substr(0, 12);
      EXPECT_EQ(parsed->value, c.want) << size.length << " " << c.body.substr(0, 12);
      EXPECT_TRUE(body.empty()) << "the buffer was not taken: " << size.length << " " << c.body.substr(0, 12);
    }
  }
}

TEST(Classify, MessagesTheServerStartsAndReplies) {
  const std::string deep = nested(129);
  struct Case {
    std::string body;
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
      // Too deep to be read whole: a reply fails its request saying why, a request of the
      // server's comes without its params to be refused, the rest is dropped.
      {R"({"id":4,"result":)" + deep + "}", "reply", "the server's reply nests deeper than 128 levels"},
      {R"({"id":4,"error":{"code":1,"message":"m","data":)" + deep + "}}", "reply",
       "the server's reply nests deeper than 128 levels"},
      {R"({"jsonrpc":"2.0","method":"a/b","params":)" + deep + "}", "dropped", nullptr},
      {R"({"id":5,"method":"m","params":)" + deep + "}", "request", 5},
      {R"({"params":{"a":)" + deep + R"(},"method":"m","id":"x5"})", "request", "x5"},
      {R"({"id":)" + deep + R"(,"method":"m"})", "dropped", nullptr},
      {R"({"id":null,"method":"m","params":)" + deep + "}", "dropped", nullptr},
      {R"({"id":5,"method":7,"params":)" + deep + "}", "dropped", nullptr},
      {R"({"id":)" + deep + R"(,"result":1})", "dropped", nullptr},
      {R"({"result":)" + deep + "}", "dropped", nullptr},
  };
  for (const auto& c : cases) {
    auto d = classify(*parse_body(std::string(c.body)));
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
      const bool too_deep = c.body.find(deep) != std::string::npos;
      EXPECT_EQ(r->too_deep, too_deep) << c.body;
      if (too_deep) {
        EXPECT_TRUE(r->params.is_null()) << c.body;
      }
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
  EXPECT_FALSE(encode(Json{{"id", 1}}, "params", Json::array({"ok", std::string("\xff")})));
}

TEST(Encode, WritesWhatTheValueModelWrites) {
  const Json values[] = {
      nullptr, 0, -7, 18446744073709551615u, 2.5, -0.0, "", "q\"\\\n\u0001é😀", Json::array(), Json::object(),
      Json::parse(R"({"a":[1,[],{},[[{"b":{"c":[null,true,"x"]}}]]],"z":{"y":{}},"é":"\u00e9"})"),
      Json::array({Json::array({Json::array()}), Json::object(), 1}),
  };
  for (const Json& v : values) {
    EXPECT_EQ(*encode(v), v.dump()) << v.dump();
    const Json envelope = {{"id", 3}, {"jsonrpc", "2.0"}};
    Json whole = envelope;
    whole["result"] = v;
    EXPECT_EQ(*encode(envelope, "result", v), whole.dump()) << v.dump();
    EXPECT_EQ(*encode(Json::object(), "params", v), (Json{{"params", v}}).dump()) << v.dump();
  }
}

TEST(Encode, DeepValuesNeedNoStackOfTheirDepth) {
  // Built and freed without recursion; 100,000 levels would overflow any thread writing them by
  // recursion.
  Json deep = 1;
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  auto text = encode(Json{{"id", 1}}, "params", deep);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":1,"params":)" + std::string(100000, '[') + "1" + std::string(100000, ']') + "}");
}

}  // namespace
}  // namespace tovran::lsp

#include "tovran-proxy/host_json.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tovran::proxy {
namespace {

using nlohmann::json;

template <class T>
std::string error_of(const std::expected<T, std::string>& got) {
  return got ? "no error" : got.error();
}
template <class T>
std::string error_of(const std::expected<T, Error>& got) {
  return got ? "no error" : std::string(got.error().code()) + ": " + got.error().what();
}

TEST(HostJson, ComposedRequests) {
  auto c = read_composed(json::parse(R"({"method":"post","url":" http://x/ ","headers":[["a","1"],["b","2"]],"body":null,"bodyBase64":"aGk=","extra":1})"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->method, "post");
  EXPECT_EQ(c->url, " http://x/ ");
  EXPECT_EQ(c->headers, (HeaderList{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(c->body, std::nullopt);
  EXPECT_EQ(c->body_base64, "aGk=");

  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"url":"u"})", "missing field `method`"},
      {R"({"method":"GET","url":"u","headers":null})", "invalid type: null, expected a sequence"},
      {R"({"method":"GET","url":"u","headers":[["a","1","2"]]})", "invalid length 3, expected a tuple of size 2"},
      {R"({"method":"GET","url":"u","headers":[["a",1]]})", "invalid type: integer `1`, expected a string"},
      {R"([])", "invalid type: sequence, expected struct ComposedJson"},
  };
  for (const auto& k : cases) EXPECT_EQ(error_of(read_composed(json::parse(k.json))), k.error) << k.json;
}

TEST(HostJson, ResumeDecisions) {
  auto go = read_resume(json::parse(R"({"type":"continue","method":5})"));
  ASSERT_TRUE(go);
  EXPECT_EQ(go->type, ResumeJson::Type::continue_);
  auto edited = read_resume(json::parse(R"({"type":"request","method":"PUT","url":"http://h/"})"));
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->type, ResumeJson::Type::request);
  EXPECT_EQ(edited->body, std::nullopt);
  EXPECT_EQ(edited->body_base64, std::nullopt);
  auto response = read_resume(json::parse(R"({"type":"response","status":204,"headers":[["x","y"]],"body":""})"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(response->body, "");

  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"type":"response"})", "missing field `status`"},
      {R"({"type":"response","status":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"Continue"})", "unknown variant `Continue`, expected one of `continue`, `abort`, `request`, `response`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"request","url":"u"})", "missing field `method`"},
  };
  for (const auto& k : cases) EXPECT_EQ(error_of(read_resume(json::parse(k.json))), k.error) << k.json;
}

TEST(HostJson, ImportedRecords) {
  auto records = read_imported(json::parse(R"([
    {"started":1.5,"method":"GET","url":"http://a/"},
    {"started":2,"method":"POST","url":"http://b/","version":"HTTP/2","requestHeaders":[["h","v"]],
     "requestBody":null,"requestBase64":"aGk=","status":200,"responseHeaders":[],"responseBody":"ok",
     "durationMs":3.5,"ttfbMs":null}
  ])"));
  ASSERT_TRUE(records) << records.error().what();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].started, 1.5);
  EXPECT_EQ((*records)[0].response_headers, std::nullopt);
  EXPECT_EQ((*records)[1].response_headers, HeaderList{});
  EXPECT_EQ((*records)[1].status, 200);
  EXPECT_EQ((*records)[1].duration_ms, 3.5);
  EXPECT_EQ((*records)[1].ttfb_ms, std::nullopt);

  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({})", "GenericFailure: invalid type: map, expected a sequence"},
      {R"([{"started":1,"method":"GET","url":"u"},{"method":"GET","url":"u"}])", "GenericFailure: missing field `started`"},
      {R"([{"started":1,"method":"GET","url":"u","version":null}])", "GenericFailure: invalid type: null, expected a string"},
      {R"([{"started":1,"method":"GET","url":"u","status":65536}])",
       "GenericFailure: invalid value: integer `65536`, expected u16"},
  };
  for (const auto& k : cases) EXPECT_EQ(error_of(read_imported(json::parse(k.json))), k.error) << k.json;

  // Numbers no JSON text holds, as a JS value brings them: refused as arguments, in any member.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* member;
    double value;
    const char* error;
  } odd[] = {
      {"started", nan, "InvalidArg: invalid value: floating point `NaN`, expected a finite f64"},
      {"started", inf, "InvalidArg: invalid value: floating point `inf`, expected a finite f64"},
      {"durationMs", -inf, "InvalidArg: invalid value: floating point `-inf`, expected a finite f64"},
      {"ttfbMs", nan, "InvalidArg: invalid value: floating point `NaN`, expected a finite f64"},
  };
  for (const auto& k : odd) {
    json list = json::array({json{{"started", 1}, {"method", "GET"}, {"url", "u"}},
                             json{{"started", 1}, {"method", "GET"}, {"url", "u"}}});
    list[1][k.member] = k.value;
    EXPECT_EQ(error_of(read_imported(list)), k.error) << k.member;
  }
}

}  // namespace
}  // namespace tovran::proxy

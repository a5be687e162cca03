#include "tovran-proxy/flow_view.hpp"

#include <gtest/gtest.h>

#include "tovran-proxy/body_decode.hpp"
#include "tovran-proxy/test_bodies.hpp"

namespace tovran::proxy {
namespace {

TEST(SplitUrl, TakesSchemeHostAndPathApart) {
  struct Case {
    std::string url;
    UrlParts want;
  } cases[] = {
      {"HTTPS://Api.Example.com:8443/a?b", {"https", "Api.Example.com", "/a?b"}},
      {"example.com/x", {"http", "example.com", "/x"}},
      {"http://example.com", {"http", "example.com", "/"}},
      {"http://example.com?x=1", {"http", "example.com", "?x=1"}},
      {"http://example.com:80?x=1/y", {"http", "example.com", "/y"}},  // "/" wins over an earlier "?"
      {"http://[::1]:8080/p", {"http", "::1", "/p"}},
      {"http://[::1", {"http", "::1", "/"}},
      {"ws://host:9/chat://x", {"ws", "host", "/chat://x"}},
      {"", {"http", "", "/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_url(c.url), c.want) << c.url;
}

TEST(GraphqlOperation, FindsTheOperationName) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"query":"query Feed { items }","operationName":"Named"})", "Named"},
      {R"(  {"query":"query Feed { items }"}  )", "Feed"},
      {"\n{\"query\":\"\\n  query\\tFeed_2($n: Int) { a }\"}", "Feed_2"},
      {R"({"query":"mutation Save($x: Int) { a }"})", "Save"},
      {R"({"query":"subscription OnTick { t }"})", "OnTick"},
      {R"({"query":"query { items }"})", std::nullopt},          // keyword without a name
      {R"({"query":"{ items }"})", std::nullopt},                // no keyword
      {R"({"query":"query 1st { a }"})", std::nullopt},          // name starts with a digit
      {R"({"query":"Query Feed { a }"})", std::nullopt},         // keywords are case-sensitive
      {R"({"query":"query Feed","operationName":null})", "Feed"},
      {R"({"query":"query Feed","operationName":""})", "Feed"},
      {R"({"query":"query Feed","operationName":7})", "Feed"},
      {R"({"operationName":"Named"})", std::nullopt},            // no query text
      {R"({"query":{"a":1},"operationName":"Named"})", std::nullopt},
      {R"({"inner":{"query":"query Deep"}})", std::nullopt},      // only top-level members count
      {R"({"query":"query A","query":"query B"})", "B"},         // the last of a repeated member
      {R"([{"query":"query Batched"}])", std::nullopt},           // batched requests
      {R"({"query":"query Feed"} trailing)", std::nullopt},
      {R"({"query":"query Feed")", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(graphql_operation(c.body), c.want) << c.body;
}

TEST(View, ShowsDecodedTextOrBase64) {
  const std::string json = R"({"ok":true})";
  const std::string zipped = test::gzip(json);
  const std::string binary("\x00\xFF\x10", 3);
  const HeaderList gz = {{"Content-Encoding", "gzip"}};
  const HeaderList br = {{"content-encoding", "br"}};
  std::string corrupt_br = "\xFF\xFE" + test::brotli_hello;
  struct Case {
    const char* label;
    HeaderList headers;
    std::string kept;
    std::uint64_t seen;
    std::optional<std::string> text, base64;
    bool truncated;
  } cases[] = {
      {"empty body", {}, "", 0, "", std::nullopt, false},
      {"plain text", {}, "caf\xC3\xA9", 5, "caf\xC3\xA9", std::nullopt, false},
      {"binary", {}, binary, 3, std::nullopt, base64_encode(binary), false},
      {"gzip decoded", gz, zipped, zipped.size(), json, std::nullopt, false},
      {"cut gzip kept as is", gz, zipped.substr(0, 8), zipped.size(), std::nullopt, base64_encode(zipped.substr(0, 8)), true},
      {"gzip ending inside its stream kept as is", gz, zipped.substr(0, 15), 15, std::nullopt,
       base64_encode(zipped.substr(0, 15)), false},
      {"cut plain text", {}, "abc", 10, "abc", std::nullopt, true},
      {"corrupt br shown raw", br, corrupt_br, corrupt_br.size(), std::nullopt, base64_encode(corrupt_br), false},
      {"gzip header on plain bytes", gz, json, json.size(), json, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const BodyView v = view(c.headers, c.kept, c.seen);
    EXPECT_EQ(v.text, c.text) << c.label;
    EXPECT_EQ(v.base64, c.base64) << c.label;
    EXPECT_EQ(v.truncated, c.truncated) << c.label;
    EXPECT_EQ(v.size, static_cast<double>(c.seen)) << c.label;
    EXPECT_EQ(v.headers, c.headers) << c.label;
  }
}

TEST(View, DecodesOnlyAsFarAsTheKeptBytesBoundAndSaysSoWhenItCuts) {
  // Bodies a thousandfold compressed showed 32 MiB decoded as whole, each decoded on the JS thread.
  const std::string bomb_text(64u << 20, 'a');
  const std::string bomb = test::gzip(bomb_text);
  const std::string raw_bomb = test::raw_deflate(bomb_text);
  // Two-byte characters across the cut: what is shown ends with a whole one.
  std::string accents;
  while (accents.size() < (8u << 20)) accents += "\xC3\xA9";
  const std::string accented = test::gzip("x" + accents);
  std::string words;
  for (unsigned i = 0; words.size() < 200000; ++i) words += std::to_string(i * 7919u % 104729u) + " ";
  const std::string ordinary = test::gzip(words);
  struct Case {
    const char* label;
    const char* encoding;
    std::string kept;
    std::size_t shown;
    bool truncated;
  } cases[] = {
      {"gzip bomb", "gzip", bomb, decode_bound(bomb.size()), true},
      {"raw deflate bomb", "deflate", raw_bomb, decode_bound(raw_bomb.size()), true},
      {"cut inside a character", "gzip", accented, decode_bound(accented.size()) - 1, true},
      {"ordinary compressed text, whole", "gzip", ordinary, words.size(), false},
  };
  for (const auto& c : cases) {
    const BodyView v = view({{"content-encoding", c.encoding}}, c.kept, c.kept.size());
    ASSERT_TRUE(v.text) << c.label;
    EXPECT_EQ(v.text->size(), c.shown) << c.label;
    EXPECT_EQ(v.truncated, c.truncated) << c.label;
    EXPECT_EQ(v.size, static_cast<double>(c.kept.size())) << c.label;
  }
  // A body that decodes to exactly the bound is whole.
  const std::string at_bound(decode_bound(4096), 'b');
  const std::string exact = test::gzip(at_bound);
  ASSERT_EQ(decode_bound(exact.size()), at_bound.size());
  const BodyView whole = view({{"content-encoding", "gzip"}}, exact, exact.size());
  EXPECT_EQ(whole.text, at_bound);
  EXPECT_FALSE(whole.truncated);
}

TEST(View, EmptyBodyWritesEmptyTextAndNullBase64) {
  EXPECT_EQ(view({}, "", 0).serialize().dump(),
            R"({"base64":null,"headers":[],"size":0.0,"text":"","truncated":false})");
}

}  // namespace
}  // namespace tovran::proxy

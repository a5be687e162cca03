#include "tovran-proxy/rule_set.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <re2/re2.h>

namespace tovran::proxy {
namespace {

Rule rule(std::string id, Action::Mock a) { return {id, "name " + id, true, std::nullopt, "*", false, {a}}; }
template <class A>
Rule rule(std::string id, A action, std::optional<std::string> method = std::nullopt, std::string url = "*") {
  return {id, "name " + id, true, std::move(method), std::move(url), false, {std::move(action)}};
}

TEST(UrlPattern, MatchesWildcardsAndRegularExpressions) {
  struct Case {
    std::string pattern;
    bool regex;
    std::string url;
    bool want;
  } cases[] = {
      {"*", false, "https://any.example/x?y=1", true},
      {"*", false, "", true},
      {"api.example.com/*", false, "https://api.example.com/v1?x=1", true},
      {"api.example.com/*", false, "http://API.Example.COM/", true},
      {"api.example.com/*", false, "https://evil.test/api.example.com/x", false},  // anchored
      {"api.example.com/*", false, "https://api.example.com", false},
      {"  api.example.com/*\t", false, "https://api.example.com/", true},
      {"*.example.com/*", false, "wss://chat.example.com/socket", true},
      {"api.example.com/search?q=*", false, "https://api.example.com/search?q=cats", true},
      {"api.example.com/search?q=*", false, "https://api.example.com/search", false},
      {"api.example.com/search", false, "https://api.example.com/search?q=cats", true},  // query cut
      {"https://api.example.com/*", false, "https://api.example.com/x", true},
      {"https://api.example.com/*", false, "http://api.example.com/x", false},
      {"a.b/(x)+*", false, "http://a.b/(x)+y", true},
      {"a.b/(x)+*", false, "http://aXb/(x)+y", false},  // the dot is literal
      {"\xC3\x84pi.example/*", false, "http://\xC3\xA4pi.example/x", true},  // Unicode letter case
      // A wildcard crosses bytes that are not UTF-8 and line feeds.
      {"*", false, "http://a.test/\xff", true},
      {"a.test/*", false, "http://a.test/\xff\n", true},
      {"*ads*", false, "http://x.test/\xfe/ads/\n", true},
      {"*ads*", false, "http://x.test/\xfe/none", false},
      {"users", true, "https://a.example/users/1?x=2", true},
      {"users", true, "https://a.example/USERS", false},
      {"(?i)users", true, "https://a.example/USERS", true},
      {"^https://a/$", true, "https://a/?x", false},  // regular expressions see the query
      {"x=2$", true, "https://a/users?x=2", true},
  };
  for (const auto& c : cases) {
    const auto p = UrlPattern::compile(c.pattern, c.regex);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.url), c.want) << c.pattern << " ~ " << c.url;
  }
}

TEST(UrlPattern, ReportsEmptyUrlsAndTheEnginesOwnMessage) {
  RE2::Options quiet;
  quiet.set_log_errors(false);
  struct Case {
    std::string pattern;
    bool regex;
    std::string error;
  } cases[] = {
      {"", false, "The URL is empty"},
      {" \t\xC2\xA0", true, "The URL is empty"},
      {"(", true, RE2("(", quiet).error()},
      {"(?<=a)b", true, RE2("(?<=a)b", quiet).error()},  // no look-behind in this dialect
  };
  for (const auto& c : cases) {
    const auto p = UrlPattern::compile(c.pattern, c.regex);
    ASSERT_FALSE(p) << c.pattern;
    EXPECT_FALSE(p.error().empty());
    EXPECT_EQ(p.error(), c.error) << c.pattern;
  }
  EXPECT_TRUE(UrlPattern::compile("(", false));  // wildcards are literal text
}

TEST(RuleSet, CompilesOnlyEnabledRules) {
  Rule disabled_empty = rule("d", Action::Block{}, std::nullopt, "");
  disabled_empty.enabled = false;
  Rule disabled_bad = rule("b", Action::Block{}, std::nullopt, "(");
  disabled_bad.regex = true;
  disabled_bad.enabled = false;
  EXPECT_TRUE(RuleSet::compile({disabled_empty, disabled_bad}));

  Rule enabled_empty = disabled_empty;
  enabled_empty.enabled = true;
  enabled_empty.name = "Empty one";
  const auto refused = RuleSet::compile({rule("ok", Action::Block{}), enabled_empty, disabled_bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Empty one: The URL is empty");

  Rule bad = disabled_bad;
  bad.enabled = true;
  bad.name = "Bad";
  RE2::Options quiet;
  quiet.set_log_errors(false);
  EXPECT_EQ(RuleSet::compile({bad}).error(), "Bad: " + RE2("(", quiet).error());

  // A disabled rule takes no part in plans.
  const auto set = RuleSet::compile({disabled_empty, rule("on", Action::Delay{5})});
  EXPECT_EQ(set->plan("GET", "http://a/").rules, std::vector<std::string>{"name on"});
}

TEST(RuleSet, PlansEachRequest) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  const Action::Mock mock{201, {{"Content-Type", "text/plain"}}, "hi"};
  struct Case {
    const char* label;
    std::vector<Rule> rules;
    std::string method, url;
    Plan want;
  } cases[] = {
      {"no rules", {}, "GET", "http://a/", {}},
      {"a mock stops later rules",
       {rule("1", Action::Delay{100}), rule("2", mock), rule("3", Action::Delay{50})},
       "GET",
       "http://a/",
       {.rules = {"name 1", "name 2"}, .answer = Answer{mock}, .delay_ms = 100}},
      {"block", {rule("1", Action::Block{}), rule("2", mock)}, "GET", "http://a/",
       {.rules = {"name 1"}, .answer = Answer{Action::Block{}}}},
      {"delays saturate",
       {rule("1", Action::Delay{u64_max}), rule("2", Action::Throttle{5, 0, 0})},
       "GET",
       "http://a/",
       {.rules = {"name 1", "name 2"}, .delay_ms = u64_max}},
      {"the slower throttle wins",
       {rule("1", Action::Throttle{10, 8, 0}), rule("2", Action::Throttle{0, 4, 16})},
       "GET",
       "http://a/",
       {.rules = {"name 1", "name 2"}, .delay_ms = 10, .down_rate = 500, .up_rate = 2000}},
      {"a zero rate leaves the rate alone",
       {rule("1", Action::Throttle{0, 0, 0}), rule("2", Action::Throttle{0, 8, 0})},
       "GET",
       "http://a/",
       {.rules = {"name 1", "name 2"}, .down_rate = 1000}},
      {"header edits in rule order",
       {rule("1", Action::Headers{{{"A", "1"}}, {{"B", std::nullopt}}}), rule("2", Action::Headers{{{"C", "3"}}, {}})},
       "GET",
       "http://a/",
       {.rules = {"name 1", "name 2"},
        .request_edits = {{"A", "1"}, {"C", "3"}},
        .response_edits = {{"B", std::nullopt}}}},
      {"the first map-remote rule wins",
       {rule("1", Action::MapRemote{"localhost:3000"}), rule("2", Action::MapRemote{"http://other/"})},
       "GET",
       "https://api.example/v1?x=1",
       {.rules = {"name 1", "name 2"}, .remote = "https://localhost:3000/v1?x=1"}},
      {"breakpoints take the first holder per side",
       {rule("1", Action::Breakpoint{false, true}), rule("2", Action::Breakpoint{})},
       "GET",
       "http://a/",
       {.rules = {"name 1", "name 2"}, .hold_request = "2", .hold_response = "1"}},
      {"a script holds what is still free",
       {rule("1", Action::Breakpoint{}), rule("2", Action::Script{"x"})},
       "GET",
       "http://a/",
       {.rules = {"name 1", "name 2"}, .hold_request = "1", .hold_response = "2"}},
      {"method filters ignore ASCII case and blanks",
       {rule("1", Action::Delay{1}, " post "), rule("2", Action::Delay{2}, "*"), rule("3", Action::Delay{4}, ""),
        rule("4", Action::Delay{8}, "GET")},
       "post",
       "http://a/",
       {.rules = {"name 1", "name 2", "name 3"}, .delay_ms = 7}},
      {"the request method is not trimmed", {rule("1", Action::Delay{1}, "POST")}, " POST", "http://a/", {}},
      {"url filters",
       {rule("1", Action::Delay{1}, std::nullopt, "a.example/*"), rule("2", Action::Delay{2}, std::nullopt, "b.example/*")},
       "GET",
       "https://b.example/x",
       {.rules = {"name 2"}, .delay_ms = 2}},
  };
  for (const auto& c : cases) {
    const auto set = RuleSet::compile(c.rules);
    ASSERT_TRUE(set) << c.label;
    const Plan got = set->plan(c.method, c.url);
    EXPECT_EQ(got, c.want) << c.label;
  }
}

TEST(RemoteUrl, KeepsTheRequestPathUnlessTheTargetHasOne) {
  struct Case {
    std::string url, target, want;
  } cases[] = {
      {"https://a.example/v1/users?x=1", "localhost:8080", "https://localhost:8080/v1/users?x=1"},
      {"https://a.example/v1/users?x=1", "  localhost:8080\t", "https://localhost:8080/v1/users?x=1"},
      {"https://a.example/v1/users?x=1", "http://staging.example/", "http://staging.example/v1/users?x=1"},
      {"https://a.example/v1/users?x=1", "http://staging.example/api", "http://staging.example/api?x=1"},
      {"https://a.example/v1/users", "http://staging.example/api", "http://staging.example/api"},
      {"https://a.example/v1/users?x=1", "http://staging.example/api?y=2", "http://staging.example/api?y=2"},
      {"https://a.example/v1?x=1", "staging.example?y=2", "https://staging.example?y=2"},
      {"https://a.example", "staging.example", "https://staging.example/"},
      {"https://a.example?x=1", "staging.example", "https://staging.example?x=1"},
      {"a.example/p?q", "t", "https://t/p?q"},
      {"https://a.example/p?", "http://t/api", "http://t/api?"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_url(c.url, c.target), c.want) << c.url << " -> " << c.target;
}

}  // namespace
}  // namespace tovran::proxy

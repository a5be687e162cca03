#include "tovran-search/pattern.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tovran::search {
namespace {

Matcher compiled(std::string_view text, bool caseless = false) {
  auto p = Pattern::compile(text, caseless);
  if (auto* error = std::get_if<std::string>(&p)) ADD_FAILURE() << *error;
  return Matcher(std::get<Pattern>(p));
}

TEST(Pattern, EscapedLiteralMatchesOnlyItself) {
  const std::string specials = "a.b*c+d?e(f)g[h]i{j}k|l^m$n\\o/p#q -r\tsé";
  auto m = compiled(escape_literal(specials));
  EXPECT_TRUE(m.matches("xx" + specials + "yy"));
  EXPECT_FALSE(m.matches("axb*c+d?e(f)g[h]i{j}k|l^m$n\\o/p#q -r\tsé"));
  EXPECT_EQ(escape_literal("aZ9_é"), "aZ9\\_é");
}

TEST(Pattern, RefusesEveryWayOfWritingALineFeed) {
  const std::string twelve_groups = "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)\\12";
  const std::string line_feed_refused = std::get<std::string>(Pattern::compile("\\n", false));
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"a\nb", true},
      {escape_literal("a\nb"), true},  // a literal query holding a line feed
      {"a\\nb", true},
      {"\\x0a", true},
      {"\\x0A", true},
      {"\\xa", true},
      {"\\x{0A}", true},
      {"\\x{00000a}", true},
      {"\\012", true},
      {"\\12", true},  // octal while there are fewer than 12 groups
      {"[\\12]", true},
      {"\\o{12}", true},
      {"\\cJ", true},
      {"\\cj", true},
      {"\\N{U+000A}", true},
      {"\\N{U+A}", true},
      {"a\\\nb", true},  // a backslash before a raw line feed
      {"[^a\\n]", true},
      {"[\\x0a-\\x0d]", true},
      // Accepted: classes that merely include a line feed, other characters, escaped backslashes.
      {"a\\sb", false},
      {"[^a]", false},
      {"a\\\\nb", false},
      {"\\Q\\n\\E", false},
      {"\\r", false},
      {"\\x{a0}", false},
      {"\\x0ab", true},
      {"\\010", false},
      {"\\cK", false},
      {"(?#\\n)x", false},
      {twelve_groups, false},  // \12 refers back to the twelfth group
      {"[\\x00-\\x1f]", false},
  };
  for (const auto& c : cases) {
    auto p = Pattern::compile(c.text, false);
    EXPECT_EQ(std::holds_alternative<std::string>(p), c.refused) << c.text;
    if (c.refused) EXPECT_EQ(std::get<std::string>(p), line_feed_refused) << c.text;
  }
  auto unbalanced = Pattern::compile("(unbalanced", false);
  ASSERT_TRUE(std::holds_alternative<std::string>(unbalanced));
  EXPECT_NE(std::get<std::string>(unbalanced), line_feed_refused);
}

TEST(Pattern, CostlyLineEndsWithoutAMatchInsteadOfFailing) {
  auto m = compiled("(a+)+$");
  const std::string line(5000, 'a');
  EXPECT_FALSE(m.find(line + "b", 0).has_value());
  EXPECT_TRUE(m.gave_up());
  EXPECT_TRUE(m.find("aab", 0) == std::nullopt);
  EXPECT_FALSE(m.gave_up());
  EXPECT_TRUE(m.find("aa", 0).has_value());
}

// A long run of a repeated group needs far more stack than the engine's own 32 KiB: every matcher
// must get its thread's large stack, also when several matchers take turns on one thread and
// several threads match at once.
TEST(Pattern, MatchersSharingAThreadsStackFindDeepMatches) {
  std::string line;
  for (int i = 0; i < 2000; ++i) line += "ab";
  line += "c";
  auto deep = [&](Matcher& m) {
    const auto hit = m.find(line, 0);
    return hit && hit->start == 0 && hit->end == line.size() && !m.gave_up();
  };
  Matcher small_stack_check = compiled("(a|b)+c");
  ASSERT_TRUE(deep(small_stack_check));
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto first = compiled("(a|b)+c");
      auto second = compiled("(?:(a)|(b))+c");
      for (int round = 0; round < 3; ++round)
        if (deep(first) && deep(second) && second.find("xc", 0) == std::nullopt) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 12);
}

TEST(Pattern, UnicodeWordBoundaryAndCaseFolding) {
  auto m = compiled("\\bstraße\\b", true);
  EXPECT_TRUE(m.matches("die STRAẞE hier"));
  EXPECT_FALSE(m.matches("xstraße"));
  auto found = compiled("é").find("aé é", 3);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->start, 4u);
}

}  // namespace
}  // namespace tovran::search

namespace tovran::search {
namespace {

TEST(Pattern, WhichPatternsStayWithinALine) {
  struct Case {
    const char* pattern;
    bool stays;
  };
  const Case cases[] = {
      {"mutex_[a-z]+lock\\(", true}, {"foo|bar\\d{2,3}", true}, {"(?:a|b)(?<n>c)\\w+\\b", true},
      {"[]a-z]x", true},             {"\\Q^$\\E", true},         {"a.b", true},
      {"a\\sb", false},              {"[^a]", false},              {"\\W", false},
      {"^foo", false},                {"foo$", false},              {"(?<=a)b", false},
      {"(?!a)b", false},              {"(?s)a.b", false},           {"a++b", false},
      {"\\x41", false},               {"[[:space:]]", false},       {"(*CR)a", false},
      {"\\p{L}", false},              {"a\\z", false},              {"\\1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stays_within_a_line(c.pattern), c.stays) << c.pattern;
}

}  // namespace
}  // namespace tovran::search

#include "tovran-search/pattern.hpp"

#include <gtest/gtest.h>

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

TEST(Pattern, RefusesLineFeedsWithAMessage) {
  struct Case {
    const char* text;
    bool refused;
  };
  const Case cases[] = {
      {"a\nb", true}, {"a\\nb", true}, {"a\\\\nb", false}, {"\\Q\\n\\E", false}, {"(unbalanced", true}, {"a\\sb", false},
  };
  for (const auto& c : cases) {
    auto p = Pattern::compile(c.text, false);
    EXPECT_EQ(std::holds_alternative<std::string>(p), c.refused) << c.text;
    if (auto* error = std::get_if<std::string>(&p)) {
      EXPECT_FALSE(error->empty());
    }
  }
}

TEST(Pattern, CostlyLineEndsWithoutAMatchInsteadOfFailing) {
  auto m = compiled("(a+)+$");
  const std::string line(5000, 'a');
  EXPECT_FALSE(m.find(line + "b", 0).has_value());
  EXPECT_TRUE(m.find("aab", 0) == std::nullopt);
  EXPECT_TRUE(m.find("aa", 0).has_value());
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

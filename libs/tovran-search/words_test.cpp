#include "tovran-search/words.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "tovran-search/pattern.hpp"
#include "tovran-work/text.hpp"

namespace tovran::search {
namespace {

TEST(WordChars, TheEdgeTestAgreesWithTheClassPatternsAreWrittenWith) {
  // Whole-word literals test their edges with is_word_char; patterns use the class. ASCII, Latin,
  // combining marks, Devanagari's vowel signs and the join controls, one by one.
  auto compiled = Pattern::compile("^[" + std::string(WORD_ITEMS) + "]$", false);
  ASSERT_TRUE(std::holds_alternative<Pattern>(compiled));
  const auto& word = std::get<Pattern>(compiled);
  std::vector<char32_t> chars;
  for (char32_t c = 1; c < 0x370; ++c) chars.push_back(c);
  for (char32_t c = 0x900; c < 0x980; ++c) chars.push_back(c);
  for (char32_t c : {0x200C, 0x200D, 0x203F, 0x2040, 0xFF10, 0xFF3F, 0x1F600}) chars.push_back(c);
  for (char32_t c : chars) {
    std::string text;
    text::append_utf8(text, c);
    EXPECT_EQ(is_word_char(c), word.matches(text)) << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace tovran::search

#include "tovran-work/text.hpp"

#include <gtest/gtest.h>

#include "tovran-work/cancel.hpp"
#include "tovran-work/error.hpp"

namespace tovran::text {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                  // cut three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(ValidPrefix, StopsBeforeIncompleteTailAndInvalidBytes) {
  EXPECT_EQ(valid_prefix("ab\xE2\x82"), 2u);
  EXPECT_EQ(valid_prefix("ab\xFF" "cd"), 2u);
  EXPECT_EQ(valid_prefix("\xE2\x82\xAC"), 3u);
  EXPECT_TRUE(is_valid_utf8("\xE2\x82\xAC"));
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
}

TEST(IncompleteTail, KeepsOnlyAValidSoFarSequenceAtTheEnd) {
  struct Case {
    std::string in;
    std::size_t cut;
  } cases[] = {
      {"abc", 3},
      {"ab\xE2\x82", 2},           // first two bytes of a euro sign
      {"ab\xE2\x82\xAC", 5},       // complete
      {"ab\xF0\x9F\x98", 2},       // three of four
      {"ab\xE2\x41", 4},           // broken, not incomplete: decoding replaces it
      {"ab\x82", 3},                // lone continuation byte
      {"ab\xC0", 3},                // never a lead byte
      {"\xE0\x80", 2},              // E0 80 can never become valid
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(incomplete_tail(c.in), c.cut) << testing::PrintToString(c.in);
}

TEST(LossyUtf8, LongAsciiRunsAroundMultiByteText) {
  const std::string ascii(37, 'x');
  const std::string mixed = ascii + "\xC3\xA9" + ascii + "\xFF" + ascii;
  EXPECT_EQ(lossy_utf8(mixed), ascii + "\xC3\xA9" + ascii + "\xEF\xBF\xBD" + ascii);
  EXPECT_FALSE(is_valid_utf8(mixed));
  EXPECT_EQ(valid_prefix(mixed), 76u);
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8"), "word");  // NBSP, ideographic space, LS
  EXPECT_EQ(trim("\xE2\x80\x8Bword"), "\xE2\x80\x8Bword");           // zero-width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

TEST(CaseMapping, UsesFullMappings) {
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(to_lower("\xC3\x84RGER"), "\xC3\xA4rger");
}

TEST(Cancel, CopiesShareOneFlagThatStaysSet) {
  Cancel a;
  Cancel b = a;
  EXPECT_FALSE(b.is_cancelled());
  a.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(Cancel().is_cancelled());
}

TEST(StatusName, NamesKnownStatusesAndUnknownPastTheList) {
  EXPECT_STREQ(status_name(Status::string_expected), "StringExpected");
  EXPECT_STREQ(status_name(Status::no_external_buffers_allowed), "NoExternalBuffersAllowed");
  EXPECT_STREQ(status_name(23), "Unknown");
  EXPECT_STREQ(status_name(-1), "Unknown");
  EXPECT_STREQ(Error("x").code(), "GenericFailure");
}

}  // namespace
}  // namespace tovran::text

#include "tovran-work/names.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovran::text {
namespace {

TEST(Names, EveryByteStringComesBackFromItsShownName) {
  struct Case {
    std::string bytes;
    std::u16string shown;
  };
  const std::vector<Case> cases = {
      {"plain.txt", u"plain.txt"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xF0\x9F\x98\x80.txt", u"\U0001F600.txt"},
      {"bad\xFF.txt", u"bad\xDCFF.txt"},
      {"\x80start", u"\xDC80start"},
      {"cut\xC3", u"cut\xDCC3"},                                   // an incomplete sequence at the end
      {"\xC3(", u"\xDCC3("},                                       // a lead byte without its continuation
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                               // overlong "/"
      {"\xED\xB3\xBF", u"\xDCED\xDCB3\xDCBF"},                     // U+DCFF written as UTF-8 is no name
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},           // past U+10FFFF
      {"\xEF\xBF\xBD", u"\uFFFD"},                                 // a real replacement character
      {"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_name(c.bytes), c.shown) << c.bytes;
    EXPECT_EQ(name_bytes(c.shown), c.bytes) << c.bytes;
    // Inside a JSON value from JS the name arrives with its surrogates kept, and reads back alike.
    EXPECT_EQ(surrogates_kept(c.shown), name_text(c.bytes)) << c.bytes;
    EXPECT_EQ(name_bytes(std::string_view(name_text(c.bytes))), c.bytes) << c.bytes;
  }
  for (int b = 0; b < 256; ++b) {
    const std::string bytes = "x" + std::string(1, static_cast<char>(b)) + "y";
    EXPECT_EQ(name_bytes(shown_name(bytes)), bytes) << b;
  }
}

TEST(Names, TextsNoNameIsShownAsAreRefused) {
  for (const std::u16string& shown : std::vector<std::u16string>{
           u"lone\xD800", u"\xDC00low", u"\xDC7F", u"\xDBFF", u"\xDCC3\xDCA9" /* "é" a second way */,
           u"\xDCF0\xDC9F\xDC98\xDC80"}) {
    EXPECT_EQ(name_bytes(shown), std::nullopt);
    EXPECT_EQ(name_bytes(std::string_view(surrogates_kept(shown))), std::nullopt);
  }
  // A text form holding bytes no JS string gives (a stray byte, a cut shown byte) names nothing
  // either, while a real U+FFFD is a name like any other.
  for (const std::string_view text : {"bad\xFF", "cut\xED\xB2", "\xED\xA0\x80"}) EXPECT_EQ(name_bytes(text), std::nullopt);
  EXPECT_EQ(name_bytes(std::string_view("\xEF\xBF\xBD")), "\xEF\xBF\xBD");
}

// A name written into a text built in C++ reaches JS as the same UTF-16 as the name itself, beside
// lossy text, whose replacement marks stay what they were.
TEST(Names, NameTextsCrossAsTheirShownName) {
  for (const std::string bytes : {"plain", "bad\xFF.txt", "\xC3(\xE2\x82", "real\xEF\xBF\xBD\xFF", "\xED\xB2\x80",
                                  "\x80\xBF\xC0\xFF", "\xED\x9F\xBF\xED"}) {
    EXPECT_EQ(text_utf16(name_text(bytes)), shown_name(bytes)) << bytes;
  }
  // Bytes outside a shown byte's three stay lossy: a cut sequence, a surrogate that is no shown byte.
  EXPECT_EQ(text_utf16("a\xE2\x82" "b"), u"a\uFFFDb");
  EXPECT_EQ(text_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(text_utf16("x\xED\xB2"), u"x\uFFFD\uFFFD");
  EXPECT_EQ(find_shown_byte("\xED\x9F\xBF plain"), std::string_view::npos);
}

}  // namespace
}  // namespace tovran::text

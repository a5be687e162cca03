#pragma once

#include <string>
#include <string_view>

namespace tovran::search {

// Unicode's word characters, as class items: alphabetic characters, marks, decimal numbers,
// connector punctuation and join controls. The engine's own \w counts only letters, numbers and
// "_", which breaks words at combining marks ("nai\u0308ve", "किताब").
inline constexpr std::string_view WORD_ITEMS = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";

// Not preceded / not followed by a word character: a word boundary next to a known word character.
std::string word_starts_here();
std::string word_ends_here();

// The pattern with \w, \W, \b, \B and [:word:], [:^word:] (also inside classes) written out over
// Unicode's word characters; everything else is left as it is.
std::string with_unicode_words(std::string_view pattern);

// Whether a character is one of Unicode's word characters.
bool is_word_char(char32_t c);

}  // namespace tovran::search

#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovran::text {

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD (the maximal-subpart rule,
// so one bad byte becomes one replacement character).
std::string lossy_utf8(std::string_view bytes);

// Whether every byte is ASCII.
bool is_ascii(std::string_view bytes);

// Whether the bytes are valid UTF-8 as a whole.
bool is_valid_utf8(std::string_view bytes);

// Length of the longest prefix that is complete, valid UTF-8 up to an incomplete sequence at
// the very end (which a later read may complete). Stops early at an invalid sequence.
std::size_t valid_prefix(std::string_view bytes);

// Where an incomplete but so far valid sequence starts at the very end of the bytes (a later
// read may complete it), or the size when the end is complete or plainly invalid.
std::size_t incomplete_tail(std::string_view bytes);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes leading and trailing Unicode White_Space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode case mappings (one code point can map to several: "ß" upper-cases to "SS").
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// Decodes one scalar value at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// Lines split at "\n", a "\r" before each feed dropped, nothing trimmed; no empty last line.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace tovran::text

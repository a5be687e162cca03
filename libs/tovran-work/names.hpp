#pragma once

// File names as the host sees them. A name is whatever bytes the file system holds, which need not
// be UTF-8, while a JS string is UTF-16. A name is shown as its UTF-8 decoded, with each byte that
// is not part of a valid sequence shown as the lone surrogate U+DC80 + (byte - 0x80): no valid name
// maps there, the host sees a replacement mark, and the name it hands back leads to the very bytes
// the file system holds. Every name and path that crosses to JS or back takes this one form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovran::text {

std::u16string shown_name(std::string_view bytes);

// The shown name inside a text built for JS in C++ (a JSON value, a JSON text): UTF-8 with each
// shown byte written as its surrogate's three bytes (ED B2 80 .. ED B3 BF). No valid UTF-8 and no
// lossy text holds those, so the frame can tell them from every other text it hands to JS.
std::string name_text(std::string_view bytes);
void append_name_text(std::string& out, std::string_view bytes);

// Where the first shown byte of such a text starts, or npos.
std::size_t find_shown_byte(std::string_view text, std::size_t from = 0);
inline constexpr std::size_t kShownByteSize = 3;
// The byte a shown byte found at `at` stands for.
unsigned char shown_byte_at(std::string_view text, std::size_t at);

// Calls `piece` for each run of a text between its shown bytes and `byte` for each shown byte.
template <class Piece, class Byte>
void split_shown(std::string_view text, Piece&& piece, Byte&& byte) {
  std::size_t pos = 0;
  for (std::size_t at = find_shown_byte(text); at != std::string_view::npos; at = find_shown_byte(text, pos)) {
    piece(text.substr(pos, at - pos));
    byte(shown_byte_at(text, at));
    pos = at + kShownByteSize;
  }
  piece(text.substr(pos));
}

// Writes a shown byte into a JSON text as the escape ("\udcff") JSON.parse reads as its surrogate.
void append_json_shown_byte(std::string& out, unsigned char byte);

// The UTF-16 of a text for JS: its shown bytes as their surrogates, anything else invalid as U+FFFD.
std::u16string text_utf16(std::string_view text);

// A JS string's UTF-16 as UTF-8 with each lone surrogate kept as its own three bytes, where V8's
// UTF-8 copy writes U+FFFD: a shown name becomes its `name_text`, and a text that stands for no
// bytes stays distinct from one holding a real U+FFFD.
std::string surrogates_kept(std::u16string_view js);

// The bytes a shown name stands for. Nothing for a text no name is shown as: a lone surrogate
// outside U+DC80..U+DCFF, or shown bytes that would read as a character (U+DCC3 U+DCA9 are
// "é" written another way), so each file has one name only.
std::optional<std::string> name_bytes(std::u16string_view shown);
// The same for a name in its `name_text` form, as `surrogates_kept` gives it inside a JSON value.
std::optional<std::string> name_bytes(std::string_view text);

}  // namespace tovran::text

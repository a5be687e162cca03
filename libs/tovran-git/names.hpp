#pragma once

// File names as the host sees them. Git prints a path as the bytes the file system holds, which
// need not be UTF-8, while a JS string is UTF-16. A name is shown as its UTF-8 decoded, with each
// byte that is not part of a valid sequence shown as the lone surrogate U+DC80 + (byte - 0x80):
// no valid name maps there, the host sees a replacement mark, and the name it hands back (to stage,
// discard or diff the file) leads to the very bytes git printed.

#include <optional>
#include <string>
#include <string_view>

namespace tovran::git {

std::u16string shown_name(std::string_view bytes);

// The bytes a shown name stands for. Nothing for a text no name is shown as: a lone surrogate
// outside U+DC80..U+DCFF, or shown bytes that would read as a character (U+DC C3, U+DCA9 are
// "é" written another way), so each file has one name only.
std::optional<std::string> name_bytes(std::u16string_view shown);

}  // namespace tovran::git

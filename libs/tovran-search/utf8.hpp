#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovran::search::utf8 {

// Whether the bytes are valid UTF-8; quick over ASCII runs, which most source text is.
bool valid(std::string_view bytes);

// The bytes as valid UTF-8: a view of them when they already are, else a lossy copy in `scratch`.
std::string_view as_text(std::string_view bytes, std::string& scratch);

// A file's name and its path below a root as bytes, from its path and the lossy text of the path
// below the root: lossy decoding keeps every "/", so the text has as many parts as the bytes it
// ends. Results are matched and sorted as text but name files by these.
std::string_view name_bytes(std::string_view path, std::string_view name_text);
std::string_view relative_bytes(std::string_view path, std::string_view relative_text);

// Characters (scalar values) in valid UTF-8 text.
std::size_t count(std::string_view text);

// The byte offset of the character after the one starting at `offset` in valid UTF-8 text.
std::size_t next_boundary(std::string_view text, std::size_t offset);

// The byte offset reached from `offset` after `chars` characters, or the text's end.
std::size_t advance(std::string_view text, std::size_t offset, std::size_t chars);

}  // namespace tovran::search::utf8

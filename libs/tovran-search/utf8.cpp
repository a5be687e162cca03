#include "tovran-search/utf8.hpp"

#include <algorithm>

#include "tovran-work/text.hpp"

namespace tovran::search::utf8 {

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool valid(std::string_view bytes) { return text::is_valid_utf8(bytes); }

std::string_view as_text(std::string_view bytes, std::string& scratch) {
  if (valid(bytes)) return bytes;
  scratch = text::lossy_utf8(bytes);
  return scratch;
}

std::string_view name_bytes(std::string_view path, std::string_view name_text) {
  if (valid(path)) return name_text;
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view relative_bytes(std::string_view path, std::string_view relative_text) {
  if (valid(path)) return relative_text;
  std::size_t parts = 1 + static_cast<std::size_t>(std::count(relative_text.begin(), relative_text.end(), '/'));
  std::size_t start = path.size();
  while (parts > 0 && start > 0) {
    const auto slash = path.rfind('/', start - 1);
    if (--parts == 0 || slash == std::string_view::npos) {
      start = parts == 0 && slash != std::string_view::npos ? slash + 1 : 0;
      break;
    }
    start = slash;
  }
  return path.substr(start);
}

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += !continuation(static_cast<unsigned char>(c));
  return n;
}

std::size_t next_boundary(std::string_view text, std::size_t offset) {
  ++offset;
  while (offset < text.size() && continuation(static_cast<unsigned char>(text[offset]))) ++offset;
  return offset;
}

std::size_t advance(std::string_view text, std::size_t offset, std::size_t chars) {
  while (chars > 0 && offset < text.size()) {
    offset = next_boundary(text, offset);
    --chars;
  }
  return offset;
}

}  // namespace tovran::search::utf8

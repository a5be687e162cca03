#include "tovran-git/names.hpp"

#include "tovran-work/text.hpp"

namespace tovran::git {
namespace {

constexpr char16_t kShownByte = 0xDC00;  // + a byte from 0x80 to 0xFF

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
    return;
  }
  c -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::u16string shown_name(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t valid_end = pos + text::valid_prefix(bytes.substr(pos));
    while (pos < valid_end) append_utf16(out, text::next_code_point(bytes, pos));
    if (pos < bytes.size()) out.push_back(static_cast<char16_t>(kShownByte + static_cast<unsigned char>(bytes[pos++])));
  }
  return out;
}

std::optional<std::string> name_bytes(std::u16string_view shown) {
  std::string out;
  out.reserve(shown.size());
  bool shows_bytes = false;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const char16_t u = shown[i];
    if (is_high(u) && i + 1 < shown.size() && is_low(shown[i + 1])) {
      text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (shown[i + 1] - 0xDC00));
      ++i;
    } else if (u >= kShownByte + 0x80 && u <= kShownByte + 0xFF) {
      out.push_back(static_cast<char>(u - kShownByte));
      shows_bytes = true;
    } else if (is_high(u) || is_low(u)) {
      return std::nullopt;
    } else {
      text::append_utf8(out, u);
    }
  }
  if (shows_bytes && shown_name(out) != shown) return std::nullopt;
  return out;
}

}  // namespace tovran::git

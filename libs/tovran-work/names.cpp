#include "tovran-work/names.hpp"

#include <cstring>

#include "tovran-work/text.hpp"

namespace tovran::text {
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

// Calls `valid` for each run of valid UTF-8 and `stray` for each byte outside one.
template <class Valid, class Stray>
void split_stray(std::string_view bytes, Valid&& valid, Stray&& stray) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t valid_end = pos + valid_prefix(bytes.substr(pos));
    if (valid_end > pos) valid(bytes.substr(pos, valid_end - pos));
    pos = valid_end;
    if (pos < bytes.size()) stray(static_cast<unsigned char>(bytes[pos++]));
  }
}

}  // namespace

std::u16string shown_name(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  split_stray(
      bytes,
      [&](std::string_view valid) {
        for (std::size_t pos = 0; pos < valid.size();) append_utf16(out, next_code_point(valid, pos));
      },
      [&](unsigned char b) { out.push_back(static_cast<char16_t>(kShownByte + b)); });
  return out;
}

void append_name_text(std::string& out, std::string_view bytes) {
  split_stray(
      bytes, [&](std::string_view valid) { out.append(valid); },
      [&](unsigned char b) { append_utf8(out, kShownByte + b); });
}

std::string name_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_name_text(out, bytes);
  return out;
}

std::size_t find_shown_byte(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    const void* found = std::memchr(text.data() + from, 0xED, text.size() - from);
    if (found == nullptr) return std::string_view::npos;
    const std::size_t at = static_cast<const char*>(found) - text.data();
    if (at + 2 < text.size()) {
      const auto second = static_cast<unsigned char>(text[at + 1]);
      const auto third = static_cast<unsigned char>(text[at + 2]);
      if ((second == 0xB2 || second == 0xB3) && (third & 0xC0) == 0x80) return at;
    }
    from = at + 1;
  }
  return std::string_view::npos;
}

unsigned char shown_byte_at(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(0x80 | ((text[at + 1] & 0x01) << 6) | (text[at + 2] & 0x3F));
}

void append_json_shown_byte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', 'd', 'c', kHex[byte >> 4], kHex[byte & 0xF]};
  out.append(escape, sizeof escape);
}

std::u16string text_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto append_lossy = [&](std::string_view piece) {
    for (std::size_t pos = 0; pos < piece.size();) append_utf16(out, next_code_point(piece, pos));
  };
  split_shown(text, append_lossy, [&](unsigned char b) { out.push_back(static_cast<char16_t>(kShownByte + b)); });
  return out;
}

std::string surrogates_kept(std::u16string_view js) {
  std::string out;
  out.reserve(js.size());
  for (std::size_t i = 0; i < js.size(); ++i) {
    const char16_t u = js[i];
    if (is_high(u) && i + 1 < js.size() && is_low(js[i + 1])) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (js[i + 1] - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::optional<std::string> name_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  split_shown(text, [&](std::string_view piece) { out.append(piece); }, [&](unsigned char b) { out.push_back(static_cast<char>(b)); });
  // Only the one form of these bytes names them: any other surrogate, a broken sequence or shown
  // bytes that read as a character show differently.
  if (name_text(out) != text) return std::nullopt;
  return out;
}

std::optional<std::string> name_bytes(std::u16string_view shown) { return name_bytes(std::string_view(surrogates_kept(shown))); }

}  // namespace tovran::text

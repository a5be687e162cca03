#include "tovran-search/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "tovran-work/text.hpp"

namespace tovran::search::utf8 {

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool valid(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (end - p >= 32) {
      uint64_t w[4];
      std::memcpy(w, p, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) == 0) {
        p += 32;
        continue;
      }
    }
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k <= need; ++k)
      if (!continuation(p[k])) return false;
    p += need + 1;
  }
  return true;
}

std::string_view as_text(std::string_view bytes, std::string& scratch) {
  if (valid(bytes)) return bytes;
  scratch = text::lossy_utf8(bytes);
  return scratch;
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

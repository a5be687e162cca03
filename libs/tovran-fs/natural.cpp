#include "tovran-fs/natural.hpp"

#include <string>

#include "tovran-work/text.hpp"

namespace tovran::fs::service {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits of the run at `pos` without their leading zeros; `pos` moves past the run.
std::string_view digit_run(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  while (start < pos && s[start] == '0') ++start;
  return s.substr(start, pos - start);
}

std::string lower(char32_t c) {
  std::string one;
  if (c < 0x80) {
    one.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return one;
  }
  text::append_utf8(one, c);
  return text::to_lower(one);
}

std::weak_ordering order_of(int c) {
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

}  // namespace

std::weak_ordering natural_cmp(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (true) {
    if (i >= a.size() && j >= b.size()) return std::weak_ordering::equivalent;
    if (j >= b.size()) return std::weak_ordering::greater;
    if (i >= a.size()) return std::weak_ordering::less;
    if (is_digit(a[i]) && is_digit(b[j])) {
      const auto ra = digit_run(a, i);
      const auto rb = digit_run(b, j);
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? std::weak_ordering::less : std::weak_ordering::greater;
      if (const int c = ra.compare(rb); c != 0) return order_of(c);
      continue;
    }
    const auto ua = static_cast<unsigned char>(a[i]);
    const auto ub = static_cast<unsigned char>(b[j]);
    if (ua < 0x80 && ub < 0x80) {
      // Most names are ASCII: the same rule without building lower-case texts.
      ++i, ++j;
      if (ua == ub) continue;
      const auto la = ua >= 'A' && ua <= 'Z' ? ua - 'A' + 'a' : ua;
      const auto lb = ub >= 'A' && ub <= 'Z' ? ub - 'A' + 'a' : ub;
      if (la != lb) return la < lb ? std::weak_ordering::less : std::weak_ordering::greater;
      return ua < ub ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    const char32_t ca = text::next_code_point(a, i);
    const char32_t cb = text::next_code_point(b, j);
    if (ca == cb) continue;
    // UTF-8 byte order is code point order, so the lower-case forms compare as bytes.
    if (const int c = lower(ca).compare(lower(cb)); c != 0) return order_of(c);
    return ca < cb ? std::weak_ordering::less : std::weak_ordering::greater;
  }
}

}  // namespace tovran::fs::service

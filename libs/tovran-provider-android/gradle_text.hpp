#pragma once

// Byte-level helpers shared by the Gradle readers (not part of the library's interface).

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tovran-work/text.hpp"

namespace tovran::provider::android::gradle::detail {

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
inline bool is_word(char c) { return is_alnum(c) || c == '_'; }
inline bool is_quote(char c) { return c == '"' || c == '\''; }
// Letters, digits, ".", "-" and "_": catalog keys and plugin ids.
inline bool is_key_char(char c) { return is_alnum(c) || c == '.' || c == '-' || c == '_'; }

inline bool word_before(std::string_view s, std::size_t pos) { return pos > 0 && is_word(s[pos - 1]); }
inline bool word_at(std::string_view s, std::size_t pos) { return pos < s.size() && is_word(s[pos]); }

// Skips Unicode white space from `pos`.
inline std::size_t skip_ws(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!text::is_white_space(text::next_code_point(s, next))) break;
    pos = next;
  }
  return pos;
}

// Skips white space that stays on the current line (spaces and tabs and other non-breaking
// Unicode white space, but not line feeds).
inline std::size_t skip_blank(std::string_view s, std::size_t pos) {
  while (pos < s.size() && s[pos] != '\n') {
    std::size_t next = pos;
    if (!text::is_white_space(text::next_code_point(s, next))) break;
    pos = next;
  }
  return pos;
}

inline std::string_view rest_of_line(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {};
  const std::size_t end = s.find('\n', pos);
  return s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
}

// A Groovy line continuation: a backslash with nothing but blanks after it on its line. Gives the
// offset just past its line feed, or `pos` when there is none.
inline std::size_t past_continuation(std::string_view s, std::size_t pos) {
  if (pos >= s.size() || s[pos] != '\\') return pos;
  const std::size_t end = skip_blank(s, pos + 1);
  return end < s.size() && s[end] == '\n' ? end + 1 : pos;
}

// Whether a Groovy command's argument starts at `pos`, after a name and blanks: a quote, a digit or
// a word. Kotlin's infix words are not arguments: "x as Int" is a value that goes on.
inline bool starts_argument(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return false;
  if (is_quote(s[pos]) || is_digit(s[pos])) return true;
  if (!is_alpha(s[pos]) && s[pos] != '_') return false;
  std::size_t end = pos;
  while (end < s.size() && is_word(s[end])) ++end;
  const std::string_view word = s.substr(pos, end - pos);
  for (std::string_view infix : {"as", "is", "in", "instanceof", "to", "until", "downTo", "step", "and", "or", "xor",
                                 "shl", "shr", "ushr"})
    if (word == infix) return false;
  return true;
}

// From an opening `open` at `pos`, the offset of its matching `close`, counting nesting and
// skipping strings (a backslash inside a string skips the byte after it); npos when it never closes.
inline std::size_t matching(std::string_view s, std::size_t pos, char open, char close) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = pos; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (is_quote(c)) {
      quote = c;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// Whether a call of a name without a receiver, given arguments, is all its line holds:
// "minSdkVersion(24)" is a Groovy command written with parentheses, whose result nothing takes.
// A call that goes on ("property('sdk').toInteger()"), has a receiver ("Integer.parseInt(s)") or
// takes no arguments ("sdk()") reads as a value.
inline bool whole_line_call(std::string_view s, std::size_t pos, std::size_t name_end, std::size_t open) {
  if (open >= s.size() || s[open] != '(' || s.substr(pos, name_end - pos).find_first_of(".-") != std::string_view::npos)
    return false;
  const std::string_view line = rest_of_line(s, open);
  const std::size_t close = matching(line, 0, '(', ')');
  if (close == std::string_view::npos || skip_blank(line, 1) == close) return false;
  const std::size_t after = skip_blank(line, close + 1);
  return after == line.size() || line[after] == '\r' || line[after] == ';' || line[after] == '}';
}

// Whether the text at `pos` reads as a statement of its own: a name given a value ("minSdk = 24",
// "flavorDimensions += ..."), opening a block ("defaultConfig {") or called as a Groovy command
// ("minSdkVersion libs.versions.minSdk.get().toInteger()", "minSdkVersion(24)"), or the "}" that
// closes the block. A keyword that starts an expression names none of these: "new Integer(34)"
// and "when {" are values.
inline bool starts_statement(std::string_view s, std::size_t pos) {
  if (pos < s.size() && s[pos] == '}') return true;
  std::size_t end = pos;
  while (end < s.size() && is_key_char(s[end])) ++end;
  if (end == pos) return false;
  for (std::string_view keyword : {"new", "if", "when", "try", "object"})
    if (s.substr(pos, end - pos) == keyword) return false;
  const std::size_t next = skip_blank(s, end);
  if (next >= s.size()) return false;
  const char c = s[next];
  const bool assigns = next + 1 == s.size() || s[next + 1] != '=';
  if (c == '{' || (c == '=' && assigns)) return true;
  if ((c == '+' || c == '-') && next + 1 < s.size() && s[next + 1] == '=') return true;
  if (is_alpha(s[pos]) && whole_line_call(s, pos, end, next)) return true;
  return next > end && is_alpha(s[pos]) && starts_argument(s, next);
}

// Where the value of a key ending at `after` starts. The statement may go on on the next line
// after "=" (Kotlin) or after a backslash (Groovy), so "applicationId =" followed by the value on
// the next line reads it; a key alone on its line ends its statement, and the next line is
// another statement. So is a next line that reads as one after "=": a value was never written
// there (a script in the middle of an edit), and it starts where the "=" line ends.
inline std::size_t value_start(std::string_view s, std::size_t after) {
  std::size_t pos = skip_blank(s, after);
  for (std::size_t next; (next = past_continuation(s, pos)) != pos;) pos = skip_blank(s, next);
  if (pos < s.size() && s[pos] == '=') {
    const std::size_t line_end = skip_blank(s, pos + 1);
    pos = skip_ws(s, pos + 1);
    for (std::size_t next; (next = past_continuation(s, pos)) != pos;) pos = skip_ws(s, next);
    if (pos > line_end && starts_statement(s, pos)) return line_end;
  }
  return pos;
}

// Length of the UTF-8 sequence that the lead byte announces, at most what is left.
inline std::size_t char_length(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
  return n < s.size() - pos ? n : s.size() - pos;
}

// Calls `f(line)` for each line: text between line feeds, one trailing carriage return removed.
template <class F>
void for_each_line(std::string_view s, F&& f) {
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t end = s.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = s.size();
    std::string_view line = s.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (last && line.empty() && pos == s.size() && pos != 0) break;
    if (!(last && s.empty())) f(line);
    if (last) break;
    pos = end + 1;
  }
}

// Values already taken, so that lists keep first occurrences in order without searching the list
// for each new value (a hostile script can hold a million names).
class Seen {
 public:
  bool insert(std::string_view v) { return set_.emplace(v).second; }
  bool has(std::string_view v) const { return set_.contains(std::string(v)); }

 private:
  std::unordered_set<std::string> set_;
};

// Bounds the bytes one reader scans again and again over overlapping stretches of one text
// (unclosed blocks and calls, a line crowded with keys). Ordinary scripts stay far below it; a
// hostile one stops after a few passes' worth instead of scanning quadratically.
class Budget {
 public:
  explicit Budget(std::size_t text_size) : left_(8 * text_size + 65536) {}
  bool spend(std::size_t n) {
    if (n > left_) {
      left_ = 0;
      return false;
    }
    left_ -= n;
    return true;
  }

 private:
  std::size_t left_;
};

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  for (const auto& v : list)
    if (v == value) return true;
  return false;
}

}  // namespace tovran::provider::android::gradle::detail

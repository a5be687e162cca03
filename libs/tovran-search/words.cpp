#include "tovran-search/words.hpp"

#include <unicode/uchar.h>

#include <vector>

namespace tovran::search {

namespace {

std::string word_class() { return "[" + std::string(WORD_ITEMS) + "]"; }
std::string non_word_class() { return "[^" + std::string(WORD_ITEMS) + "]"; }

std::string boundary() {
  const auto w = word_class();
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

std::string non_boundary() {
  const auto w = word_class();
  return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
}

// Length of the escape at `i` (a backslash): \Q...\E whole, \cX three bytes, others two.
std::size_t escape_length(std::string_view p, std::size_t i) {
  if (i + 1 >= p.size()) return p.size() - i;
  if (p[i + 1] == 'Q') {
    const auto end = p.find("\\E", i + 2);
    return (end == std::string_view::npos ? p.size() : end + 2) - i;
  }
  if (p[i + 1] == 'c') return std::min<std::size_t>(3, p.size() - i);
  return 2;
}

// Rewrites the class starting at `i` ("[") into `out`; returns the offset after it.
std::size_t rewrite_class(std::string_view p, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  const bool negated = j < p.size() && p[j] == '^';
  if (negated) ++j;
  std::string items;
  bool non_word = false, changed = false;
  if (j < p.size() && p[j] == ']') items.push_back(p[j++]);  // a leading "]" is literal
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '\\') {
      const std::size_t n = escape_length(p, j);
      const char e = j + 1 < p.size() ? p[j + 1] : '\0';
      if (e == 'w') {
        items += WORD_ITEMS;
        changed = true;
      } else if (e == 'W') {
        non_word = changed = true;
      } else {
        items.append(p.substr(j, n));
      }
      j += n;
      continue;
    }
    if (p.substr(j).starts_with("[:")) {
      const auto end = p.find(":]", j + 2);
      if (end != std::string_view::npos) {
        const auto name = p.substr(j + 2, end - j - 2);
        if (name == "word") {
          items += WORD_ITEMS;
          changed = true;
        } else if (name == "^word") {
          non_word = changed = true;
        } else {
          items.append(p.substr(j, end + 2 - j));
        }
        j = end + 2;
        continue;
      }
    }
    items.push_back(p[j++]);
  }
  if (j >= p.size() || !changed) {
    // Unclosed (the engine says so) or nothing to rewrite.
    out.append(p.substr(i, std::min(p.size(), j + 1) - i));
    return std::min(p.size(), j + 1);
  }
  if (!non_word) {
    out += negated ? "[^" : "[";
    out += items;
    out += "]";
  } else {
    // One class cannot hold "not a word character" beside other items: [a\W] is a or a non-word
    // character, [^a\W] a word character that is not a.
    if (items.starts_with('^')) items.insert(0, "\\");
    if (items.empty()) {
      out += negated ? word_class() : non_word_class();
    } else if (negated) {
      out += "(?:(?![" + items + "])" + word_class() + ")";
    } else {
      out += "(?:[" + items + "]|" + non_word_class() + ")";
    }
  }
  return j + 1;
}

}  // namespace

std::string word_starts_here() { return "(?<!" + word_class() + ")"; }
std::string word_ends_here() { return "(?!" + word_class() + ")"; }

std::string with_unicode_words(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      const std::size_t n = escape_length(p, i);
      switch (n == 2 ? p[i + 1] : '\0') {
        case 'w': out += word_class(); break;
        case 'W': out += non_word_class(); break;
        case 'b': out += boundary(); break;
        case 'B': out += non_boundary(); break;
        default: out.append(p.substr(i, n));
      }
      i += n;
    } else if (p[i] == '[') {
      i = rewrite_class(p, i, out);
    } else if (p.substr(i).starts_with("(?#")) {
      const auto end = p.find(')', i);
      const std::size_t stop = end == std::string_view::npos ? p.size() : end + 1;
      out.append(p.substr(i, stop - i));
      i = stop;
    } else {
      out.push_back(p[i++]);
    }
  }
  return out;
}

bool is_word_char(char32_t c) {
  // ASCII first, without asking ICU: its only word characters are letters, digits and "_".
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(u)) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION: return true;
    default: return false;
  }
}

}  // namespace tovran::search

#define PCRE2_CODE_UNIT_WIDTH 8
#include "tovran-search/pattern.hpp"

#include <pcre2.h>

#include <algorithm>

namespace tovran::search {

namespace {

// Bounds one line's matching; a line past them ends its own search and nothing else.
constexpr uint32_t MATCH_LIMIT = 5'000'000;
constexpr uint32_t DEPTH_LIMIT = 100'000;
constexpr std::size_t JIT_STACK_START = 32 * 1024;
constexpr std::size_t JIT_STACK_MAX = 1024 * 1024;

std::string engine_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "the pattern could not be compiled";
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

constexpr std::string_view LINE_FEED_REFUSED =
    "the pattern may not contain a line feed (\\n): lines are searched one at a time";

int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// The value of up to `most` digits of `base` at `i` (none: 0), moving `i` past them; values past
// the largest code point are clamped, so they never read as a line feed.
std::uint32_t digits_at(std::string_view text, std::size_t& i, int base, std::size_t most) {
  std::uint32_t v = 0;
  for (std::size_t n = 0; n < most && i < text.size(); ++n, ++i) {
    const int d = digit_value(text[i], base);
    if (d < 0) break;
    v = std::min<std::uint32_t>(v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d), 0x110000);
  }
  return v;
}

// The value of "{digits}" at `i` (moving past it), absent when it is not written that way.
std::optional<std::uint32_t> braced_at(std::string_view text, std::size_t& i, int base) {
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::size_t j = i + 1;
  const std::uint32_t v = digits_at(text, j, base, text.size());
  if (j == i + 1 || j >= text.size() || text[j] != '}') return std::nullopt;
  i = j + 1;
  return v;
}

// Whether an escape of the pattern writes a line feed, in any of the engine's ways: \n, \x0a,
// \x{a}, \o{12}, \012 (or \12 when there are fewer than 12 groups, and always in a class), \cJ,
// \N{U+A}, or a backslash before a raw line feed. Asked only when the engine reports an explicit
// carriage return or line feed, so comments and \Q...\E need no exact treatment.
bool writes_line_feed(std::string_view text, std::uint32_t groups) {
  bool in_class = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i++];
    if (c == '\n') return true;
    if (c == '[' && !in_class) {
      in_class = true;
      if (i < text.size() && text[i] == '^') ++i;
      if (i < text.size() && text[i] == ']') ++i;  // a leading "]" is literal
      continue;
    }
    if (c == ']' && in_class) {
      in_class = false;
      continue;
    }
    if (c != '\\' || i >= text.size()) continue;
    const char e = text[i++];
    std::uint32_t value = 0;
    switch (e) {
      case '\n':
      case 'n': return true;
      case 'Q':
        // Literal up to \E: a raw line feed inside was found above, nothing else there counts.
        while (i < text.size() && !(text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'E')) {
          if (text[i] == '\n') return true;
          ++i;
        }
        continue;
      case 'c':
        if (i < text.size() && (text[i] == 'J' || text[i] == 'j')) return true;
        ++i;
        continue;
      case 'x':
        if (const auto braced = braced_at(text, i, 16)) value = *braced;
        else value = digits_at(text, i, 16, 2);
        break;
      case 'o':
        if (const auto braced = braced_at(text, i, 8)) value = *braced;
        else continue;
        break;
      case 'N':
        if (text.substr(i).starts_with("{U+")) {
          i += 3;
          value = digits_at(text, i, 16, text.size());
          if (i < text.size() && text[i] == '}' && value == 10) return true;
        }
        continue;
      case '0': value = digits_at(text, i, 8, 2); break;
      default:
        if (e >= '1' && e <= '9') {
          std::size_t j = i - 1;
          const std::uint32_t number = digits_at(text, j, 10, text.size());
          // Outside a class \1 to \9, and any number up to the group count, refer back to a group.
          if (!in_class && (number < 10 || number <= groups)) {
            i = j;
            continue;
          }
          j = i - 1;
          value = digits_at(text, j, 8, 3);
          i = std::max(i, j);
          break;
        }
        continue;
    }
    if (value == 10) return true;
  }
  return false;
}

}  // namespace

std::variant<Pattern, std::string> Pattern::compile(std::string_view text, bool caseless) {
  // Lines are searched one at a time without their terminator, so a pattern that needs a line
  // feed could never match; refusing it says so instead of silently finding nothing.
  if (text.find('\n') != std::string_view::npos) return std::string(LINE_FEED_REFUSED);
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (caseless) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, &error,
                                   &offset, context);
  pcre2_compile_context_free(context);
  if (!code) return engine_message(error);
  std::uint32_t explicit_cr_or_lf = 0, groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_HASCRORLF, &explicit_cr_or_lf);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  if (explicit_cr_or_lf && writes_line_feed(text, groups)) {
    pcre2_code_free(code);
    return std::string(LINE_FEED_REFUSED);
  }
  // Without JIT the interpreter still answers correctly, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  Pattern p;
  p.code_ = std::shared_ptr<pcre2_code>(code, pcre2_code_free);
  return p;
}

namespace {

// The JIT stack of the calling thread, made on its first match and kept until it ends. Matches on
// one thread run one at a time, so every matcher there can share it; a stack per matcher was
// mapped and unmapped by every worker of every search, and each unmapping interrupted all the
// process's other threads to flush their address translations.
pcre2_jit_stack* thread_jit_stack(void*) {
  struct Held {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
    ~Held() {
      if (stack) pcre2_jit_stack_free(stack);
    }
  };
  thread_local Held held;
  return held.stack;  // null: the engine falls back to its own small stack on the machine stack
}

}  // namespace

Matcher::Matcher(Pattern pattern) : pattern_(std::move(pattern)) {
  data_ = pcre2_match_data_create_from_pattern(pattern_.code(), nullptr);
  context_ = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context_, MATCH_LIMIT);
  pcre2_set_depth_limit(context_, DEPTH_LIMIT);
  pcre2_jit_stack_assign(context_, &thread_jit_stack, nullptr);
}

Matcher::~Matcher() {
  pcre2_match_context_free(context_);
  pcre2_match_data_free(data_);
}

std::optional<Span> Matcher::find(std::string_view text, std::size_t offset) {
  gave_up_ = false;
  if (offset > text.size()) return std::nullopt;
  // The caller hands only text it has validated or decoded itself, never raw file bytes.
  const int rc = pcre2_match(pattern_.code(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                             PCRE2_NO_UTF_CHECK, data_, context_);
  if (rc < 0) {
    gave_up_ = rc != PCRE2_ERROR_NOMATCH;
    return std::nullopt;
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
  return Span{ov[0], ov[1]};
}

bool Pattern::matches(std::string_view text) const {
  struct PerThread {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    pcre2_match_context* context = [] {
      auto* c = pcre2_match_context_create(nullptr);
      pcre2_set_match_limit(c, MATCH_LIMIT);
      pcre2_set_depth_limit(c, DEPTH_LIMIT);
      return c;
    }();
    ~PerThread() {
      pcre2_match_context_free(context);
      pcre2_match_data_free(data);
    }
  };
  thread_local PerThread per_thread;
  return pcre2_match(code(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK,
                     per_thread.data, per_thread.context) >= 0;
}

bool stays_within_a_line(std::string_view p) {
  auto ascii_punctuation = [](char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
  };
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c == '\\') {
      if (++i >= p.size()) return false;
      const char e = p[i];
      if (e == 'Q') {
        // Literal up to \E; a line feed in it was refused when compiling.
        const auto end = p.find("\\E", i + 1);
        if (end == std::string_view::npos) return true;
        i = end + 1;
        continue;
      }
      if (!(ascii_punctuation(e) || e == 'd' || e == 'w' || e == 'b' || e == 'B' || e == 'S')) return false;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') return false;
      if (c == ']') in_class = false;
      continue;
    }
    switch (c) {
      case '[':
        if (i + 1 < p.size() && p[i + 1] == '^') return false;
        in_class = true;
        if (i + 1 < p.size() && p[i + 1] == ']') ++i;  // a leading "]" is literal
        break;
      case '^':
      case '$': return false;
      case '(':
        if (i + 1 < p.size() && p[i + 1] == '*') return false;
        if (i + 1 < p.size() && p[i + 1] == '?') {
          const auto rest = p.substr(i + 2);
          const bool named = (rest.starts_with('<') || rest.starts_with("P<") || rest.starts_with('\'')) &&
                             !rest.starts_with("<=") && !rest.starts_with("<!");
          if (!rest.starts_with(':') && !named) return false;
        }
        break;
      case '*':
      case '+':
      case '?':
      case '}':
        if (i + 1 < p.size() && p[i + 1] == '+') return false;  // possessive
        break;
      default: break;
    }
  }
  return true;
}

std::string escape_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    if (b < 0x80 && !alnum) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tovran::search

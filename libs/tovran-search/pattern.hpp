#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;

namespace tovran::search {

// A compiled regular expression (Unicode, line feed as line terminator, JIT when available),
// shared read-only by every worker of one search.
class Pattern {
 public:
  // The compiled pattern, or the engine's message when it refuses the text.
  static std::variant<Pattern, std::string> compile(std::string_view text, bool caseless);

  pcre2_real_code_8* code() const { return code_.get(); }

  // Whether the pattern matches somewhere in valid UTF-8 `text`, using match data kept per
  // thread: for short, simple patterns tested very often (file masks).
  bool matches(std::string_view text) const;

 private:
  std::shared_ptr<pcre2_real_code_8> code_;
};

struct Span {
  std::size_t start;
  std::size_t end;
};

// One worker's means of running a shared Pattern: its own match data, its thread's JIT stack, and
// match and depth limits so that a pathological line costs a bounded amount of work.
class Matcher {
 public:
  explicit Matcher(Pattern pattern);
  Matcher(const Matcher& other) : Matcher(other.pattern_) {}
  Matcher& operator=(const Matcher&) = delete;
  ~Matcher();

  // The first match at or after `offset` (a character boundary) of valid UTF-8 `text`. Absent
  // when there is none or when the text is too costly to finish; `gave_up` tells the two apart.
  std::optional<Span> find(std::string_view text, std::size_t offset);

  // Whether the last find stopped at the engine's match, depth or stack limit.
  bool gave_up() const { return gave_up_; }

  // Whether the pattern matches somewhere in valid UTF-8 `text`.
  bool matches(std::string_view text) { return find(text, 0).has_value(); }

 private:
  Pattern pattern_;
  pcre2_real_match_data_8* data_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
  bool gave_up_ = false;
};

// Whether every match of a regular expression, searched in a whole text instead of line by line,
// lies inside one line and is found at the same places: true only for patterns that can neither
// match nor look at a line feed or carriage return (no white-space or negated classes, no
// anchors, lookarounds, possessive or atomic parts, options or control escapes). Conservative:
// false whenever unsure.
bool stays_within_a_line(std::string_view pattern);

// The text escaped so that the engine matches it literally: a backslash before every ASCII
// character that is not a letter or digit; other bytes pass unchanged.
std::string escape_literal(std::string_view text);

}  // namespace tovran::search

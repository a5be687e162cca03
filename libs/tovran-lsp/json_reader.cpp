// Message bodies into the JSON value model. The model's own parser feeds its tree builder one
// byte at a time (tens of nanoseconds per byte of a long string) and refuses a lone surrogate
// escape, which JSON's grammar allows; this reader copies a string's plain runs whole and
// decodes a lone surrogate as U+FFFD.
#include <locale.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tovran-lsp/message.hpp"
#include "tovran-work/text.hpp"

namespace tovran::lsp {

namespace {

constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highs = 0x8080808080808080ull;

// Whether any byte of the word is zero.
constexpr uint64_t zero_byte(uint64_t w) { return (w - ones) & ~w & highs; }

// Whether any byte of the word ends a plain run of string text: a quote, a backslash or a control
// character. Bytes from 0x80 up belong to runs (the body's UTF-8 is checked as a whole first).
constexpr bool ends_run(uint64_t w) {
  const uint64_t below_space = (w - 0x20 * ones) & ~w & highs;
  return (below_space | zero_byte(w ^ ('"' * ones)) | zero_byte(w ^ ('\\' * ones))) != 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

locale_t c_locale() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

class Reader {
 public:
  Reader(std::string& body, std::size_t takes_body_from)
      : body_(&body), takes_body_from_(takes_body_from), at_(body.data()), end_(body.data() + body.size()) {}

  bool document(Json& out) {
    // The model's parser took a leading byte-order mark; bodies it read stay readable.
    if (end_ - at_ >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0) at_ += 3;
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return at_ == end_;
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool value(Json& out, int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return word("true", out, true);
      case 'f': return word("false", out, false);
      case 'n': return word("null", out, nullptr);
      default: return number(out);
    }
  }

  bool object(Json& out, int depth) {
    if (depth > MAX_NESTING) return skip_deep();
    ++at_;
    out = Json::object();
    auto& members = *out.get_ptr<Json::object_t*>();
    skip_space();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      std::string key;
      if (at_ == end_ || *at_ != '"' || !string(key)) return false;
      skip_space();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      skip_space();
      Json member;
      if (!value(member, depth)) return false;
      // The last of repeated keys wins. Once a string has taken the body's buffer, the value it
      // replaces may own the very bytes still to be read: it is kept until the reading ends.
      auto [at, added] = members.try_emplace(std::move(key), std::move(member));
      if (!added) {
        if (!body_) replaced_.push_back(std::move(at->second));
        at->second = std::move(member);
      }
      switch (after_item('}')) {
        case After::next: continue;
        case After::closed: return true;
        case After::bad: return false;
      }
    }
  }

  bool array(Json& out, int depth) {
    if (depth > MAX_NESTING) return skip_deep();
    ++at_;
    out = Json::array();
    auto& elements = *out.get_ptr<Json::array_t*>();
    skip_space();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      elements.emplace_back();
      if (!value(elements.back(), depth)) return false;
      switch (after_item(']')) {
        case After::next: continue;
        case After::closed: return true;
        case After::bad: return false;
      }
    }
  }

  // A value nested too deep, from its opening bracket to the one that closes it, strings passed
  // over: read past and left out (its place stays null), never built.
  bool skip_deep() {
    too_deep_ = true;
    std::size_t open = 0;
    while (at_ != end_) {
      const char c = *at_++;
      if (c == '"') {
        while (at_ != end_ && *at_ != '"') at_ += *at_ == '\\' && end_ - at_ > 1 ? 2 : 1;
        if (at_ == end_) return false;
        ++at_;
      } else if (c == '[' || c == '{') {
        ++open;
      } else if ((c == ']' || c == '}') && --open == 0) {
        return true;
      }
    }
    return false;
  }

  // After a member or element: a comma (then white space) or the closing bracket.
  enum class After { next, closed, bad };
  After after_item(char close) {
    skip_space();
    if (at_ == end_) return After::bad;
    if (*at_ == ',') {
      ++at_;
      skip_space();
      return After::next;
    }
    if (*at_ != close) return After::bad;
    ++at_;
    return After::closed;
  }

  // A string from its opening quote on.
  bool string(std::string& out) {
    ++at_;
    const char* run = at_;
    bool first_run = true;
    for (;;) {
      while (end_ - at_ >= 8) {
        uint64_t w;
        std::memcpy(&w, at_, 8);
        if (ends_run(w)) break;
        at_ += 8;
      }
      while (at_ != end_ && static_cast<unsigned char>(*at_) >= 0x20 && *at_ != '"' && *at_ != '\\') ++at_;
      if (at_ == end_ || static_cast<unsigned char>(*at_) < 0x20) return false;
      if (first_run && *at_ == '"' && take_body(run, out)) {
        ++at_;
        return true;
      }
      out.append(run, at_);
      if (*at_ == '"') {
        ++at_;
        return true;
      }
      if (!escape(out)) return false;
      run = at_;
      first_run = false;
    }
  }

  // The whole string [run, at_) made of the body's own buffer when it fills most of the body. The
  // text moves to the buffer's start, over bytes already read; what is still to be read lies past
  // it and stays in place, in the same buffer, now owned by `out`.
  bool take_body(const char* run, std::string& out) {
    const std::size_t length = static_cast<std::size_t>(at_ - run);
    if (!body_ || length < takes_body_from_ || length < body_->size() / 2) return false;
    std::string taken = std::move(*body_);  // a buffer this long moves without being copied
    if (taken.data() != end_ - taken.size()) {  // not the same buffer after all: read on as usual
      *body_ = std::move(taken);
      return false;
    }
    body_ = nullptr;
    out = std::move(taken);
    std::memmove(out.data(), run, length);
    out.resize(length);
    return true;
  }

  bool escape(std::string& out) {
    if (end_ - at_ < 2) return false;
    const char c = at_[1];
    at_ += 2;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    const int unit = hex4(at_);
    if (unit < 0) return false;
    at_ += 4;
    char32_t code = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = end_ - at_ >= 6 && at_[0] == '\\' && at_[1] == 'u' ? hex4(at_ + 2) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        at_ += 6;
      } else {
        code = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      code = 0xFFFD;
    }
    text::append_utf8(out, code);
    return true;
  }

  // Four hex digits at `p`, or -1.
  int hex4(const char* p) const {
    if (end_ - p < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  template <class T>
  bool word(std::string_view text, Json& out, T v) {
    if (static_cast<std::size_t>(end_ - at_) < text.size() || std::memcmp(at_, text.data(), text.size()) != 0) {
      return false;
    }
    at_ += text.size();
    out = v;
    return true;
  }

  // Integers keep the value model's kinds (unsigned when not negative, signed when negative) and
  // fall back to a double beyond 64 bits, as the model's parser did; an infinite double fails.
  bool number(Json& out) {
    const char* start = at_;
    const bool negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_ || !is_digit(*at_)) return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      skip_digits();
    }
    bool integral = true;
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (at_ == end_ || !is_digit(*at_)) return false;
      skip_digits();
      integral = false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !is_digit(*at_)) return false;
      skip_digits();
      integral = false;
    }
    if (integral) {
      uint64_t magnitude = 0;
      bool fits = true;
      for (const char* p = start + (negative ? 1 : 0); p != at_ && fits; ++p) {
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        fits = magnitude <= (UINT64_MAX - d) / 10;
        magnitude = magnitude * 10 + d;
      }
      if (fits && !negative) {
        out = static_cast<Json::number_unsigned_t>(magnitude);
        return true;
      }
      if (fits && magnitude == 0) {
        out = -0.0;  // JSON.parse keeps the sign of -0, which no integer can
        return true;
      }
      if (fits && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out = static_cast<Json::number_integer_t>(0 - magnitude);
        return true;
      }
    }
    const std::string token(start, at_);
    const locale_t c = c_locale();
    const double v = c ? ::strtod_l(token.c_str(), nullptr, c) : std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  void skip_digits() {
    while (at_ != end_ && is_digit(*at_)) ++at_;
  }
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  std::string* body_;  // until a string takes its buffer
  const std::size_t takes_body_from_;
  std::vector<Json> replaced_;  // values of repeated keys, once the buffer was taken
  bool too_deep_ = false;
  const char* at_;
  const char* const end_;
};

}  // namespace

std::optional<Body> parse_body(std::string&& body, std::size_t takes_body_from) {
  if (!text::is_valid_utf8(body)) return std::nullopt;
  Body result;
  try {
    Reader reader(body, takes_body_from);
    if (!reader.document(result.value)) return std::nullopt;
    result.too_deep = reader.too_deep();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return result;
}

}  // namespace tovran::lsp

#define PCRE2_CODE_UNIT_WIDTH 8
#include "tovran-search/pattern.hpp"

#include <pcre2.h>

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

// Lines are searched one at a time without their terminator, so a pattern that needs a line feed
// could never match; refusing it says so instead of silently finding nothing.
bool asks_for_line_feed(std::string_view text) {
  bool quoted = false;  // inside \Q...\E everything is literal
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') return true;
    if (c != '\\' || i + 1 >= text.size()) continue;
    const char next = text[i + 1];
    if (quoted) {
      if (next == 'E') quoted = false;
      ++i;
      continue;
    }
    if (next == 'Q') quoted = true;
    if (next == 'n') return true;
    ++i;
  }
  return false;
}

}  // namespace

std::variant<Pattern, std::string> Pattern::compile(std::string_view text, bool caseless) {
  if (asks_for_line_feed(text))
    return std::string("the pattern may not contain a line feed (\\n): lines are searched one at a time");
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
  // Without JIT the interpreter still answers correctly, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  Pattern p;
  p.code_ = std::shared_ptr<pcre2_code>(code, pcre2_code_free);
  return p;
}

Matcher::Matcher(Pattern pattern) : pattern_(std::move(pattern)) {
  data_ = pcre2_match_data_create_from_pattern(pattern_.code(), nullptr);
  context_ = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context_, MATCH_LIMIT);
  pcre2_set_depth_limit(context_, DEPTH_LIMIT);
  stack_ = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
  if (stack_) pcre2_jit_stack_assign(context_, nullptr, stack_);
}

Matcher::~Matcher() {
  if (stack_) pcre2_jit_stack_free(stack_);
  pcre2_match_context_free(context_);
  pcre2_match_data_free(data_);
}

std::optional<Span> Matcher::find(std::string_view text, std::size_t offset) {
  if (offset > text.size()) return std::nullopt;
  // The caller hands only text it has validated or decoded itself, never raw file bytes.
  const int rc = pcre2_match(pattern_.code(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                             PCRE2_NO_UTF_CHECK, data_, context_);
  if (rc < 0) return std::nullopt;  // no match, or a limit was hit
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

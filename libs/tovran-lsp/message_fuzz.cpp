// Message bodies: the depth bound holds (deeper values are left out and marked), classification
// never throws and hands on nothing partial, what parses encodes to text that parses back to the
// same encoding, and bodies shallow enough for the value model's own parser read as that parser
// reads them (lone surrogate escapes aside, which it refuses, and NUL bytes, where it stops). Strings take the body's buffer from a few bytes on here, so that path
// and what follows it are reached by bodies of fuzzing size.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-lsp/message.hpp"

namespace {

int depth(const tovran::lsp::Json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& child : value) deepest = std::max(deepest, depth(child));
    return deepest + 1;
  }
  return 0;
}

// Whether the text holds "\u" and a surrogate's first hex digits, taking escaped backslashes
// for what they are only roughly: enough to excuse a refusal by the model's parser.
bool has_surrogate_escape(std::string_view text) {
  for (std::size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

constexpr std::size_t TAKES_BODY_FROM_HERE = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovran::lsp;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_body(std::string(body), TAKES_BODY_FROM_HERE);
  const bool shallow = std::count(body.begin(), body.end(), '[') + std::count(body.begin(), body.end(), '{') <= MAX_NESTING;
  // The model's parser also ends its input at a NUL byte, taking whatever follows; JSON does not.
  if (shallow && body.find('\0') == std::string_view::npos) {
    const Json model = Json::parse(body.begin(), body.end(), nullptr, false);
    if (!model.is_discarded() && (!parsed || parsed->value != model)) std::abort();
    if (model.is_discarded() && parsed && !has_surrogate_escape(body)) std::abort();
  }
  if (!parsed) return 0;
  if (depth(parsed->value) > MAX_NESTING || (shallow && parsed->too_deep)) std::abort();
  auto text = encode(parsed->value);
  if (!text) std::abort();  // the parser only accepts valid UTF-8
  auto again = parse_body(std::string(*text), TAKES_BODY_FROM_HERE);
  if (!again || again->too_deep || encode(again->value) != text) std::abort();
  const bool too_deep = parsed->too_deep;
  auto message = classify(std::move(*parsed));
  if (auto* reply = std::get_if<Reply>(&message); reply && !reply->outcome && reply->outcome.error().text().empty()) {
    std::abort();
  }
  // Nothing partial is handed on: a body too deep is a failed reply, a request to refuse with no
  // params, or nothing.
  const auto* request = std::get_if<Request>(&message);
  if (request && request->too_deep != too_deep) std::abort();
  if (too_deep && !std::holds_alternative<Dropped>(message) &&
      !(std::holds_alternative<Reply>(message) && !std::get<Reply>(message).outcome) && !(request && request->params.is_null())) {
    std::abort();
  }
  return 0;
}

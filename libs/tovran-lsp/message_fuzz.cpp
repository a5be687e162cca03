// Message bodies: the depth bound holds, classification never throws, and what parses encodes
// to text that parses back to the same encoding.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovran::lsp;
  auto parsed = parse_body(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  if (depth(*parsed) > MAX_NESTING) std::abort();
  auto text = encode(*parsed);
  if (!text) std::abort();  // the parser only accepts valid UTF-8
  auto again = parse_body(*text);
  if (!again || encode(*again) != text) std::abort();
  auto message = classify(std::move(*parsed));
  if (auto* reply = std::get_if<Reply>(&message); reply && !reply->outcome && reply->outcome.error().text().empty()) {
    std::abort();
  }
  return 0;
}

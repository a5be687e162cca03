// Key re-casing of arbitrary JSON: re-keying to camel case and back to snake case keeps every
// value and the shape around it (camel case only drops null members).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovran-node/casing.hpp"

using Json = nlohmann::json;

namespace {

// Nesting that the module's conversions from JS allow at most; re-casing only sees such values.
constexpr int kMaxDepth = 128;

// The scalar values with their depth, and the container sizes, in an order that ignores keys.
void collect(const Json& value, int depth, std::vector<std::string>& out) {
  if (value.is_object() || value.is_array()) {
    out.push_back(std::to_string(depth) + (value.is_object() ? " {} " : " [] ") + std::to_string(value.size()));
    for (const auto& member : value) collect(member, depth + 1, out);
  } else {
    out.push_back(std::to_string(depth) + " " + value.dump());
  }
}

int depth_of(const Json& value) {
  int deepest = 0;
  if (value.is_object() || value.is_array()) {
    for (const auto& member : value) deepest = std::max(deepest, depth_of(member));
    ++deepest;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Deep nesting is refused before it is parsed, as the module refuses it.
  int open = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '[' || data[i] == '{') {
      if (++open > kMaxDepth) return 0;
    } else if (data[i] == ']' || data[i] == '}') {
      --open;
    }
  }
  Json value = Json::parse(data, data + size, nullptr, false);
  if (value.is_discarded() || depth_of(value) > kMaxDepth) return 0;

  const Json camel = tovran::node::camel(value);
  const Json back = tovran::node::snake(camel);
  std::vector<std::string> before, after;
  collect(camel, 0, before);
  collect(back, 0, after);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  if (before != after) std::abort();
  // Snake case changes only keys that have capitals, so a second pass changes nothing more.
  if (tovran::node::snake(back) != tovran::node::snake(tovran::node::snake(back))) std::abort();
  return 0;
}

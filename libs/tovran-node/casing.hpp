#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovran::node {

// Re-keys a value that goes to JS: "_" removed and the next character upper-cased, null members
// dropped, recursively, except below a member named "metadata".
nlohmann::json camel(nlohmann::json value);

// The compact JSON text of `camel(value)`, written in one pass without building the re-keyed
// value: what a worker hands to the JS thread, which then only parses it (see JsonText).
std::string camel_text(const nlohmann::json& value);

// The compact JSON text of the value as it is; invalid UTF-8 becomes U+FFFD.
std::string json_text(const nlohmann::json& value);

// Writes compact JSON text straight from records, for the large results whose building would
// otherwise cost more than the git run behind them. Keys are given final (as `camel` would make
// them) and in ascending byte order, the order every other result keeps; absent optional members
// are left out, as `camel` drops nulls.
class JsonOut {
 public:
  explicit JsonOut(std::string& out) : out_(out) {}
  JsonOut& begin_array();
  JsonOut& end_array();
  JsonOut& begin_object();
  JsonOut& end_object();
  JsonOut& key(std::string_view name);
  JsonOut& text(std::string_view value);
  JsonOut& number(int64_t value);
  JsonOut& boolean(bool value);
  JsonOut& texts(const std::vector<std::string>& values);
  template <class T>
  JsonOut& member(std::string_view name, const T& value) {
    key(name);
    if constexpr (std::is_same_v<T, bool>) {
      return boolean(value);
    } else if constexpr (std::is_integral_v<T>) {
      return number(static_cast<int64_t>(value));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return texts(value);
    } else {
      return text(value);
    }
  }

 private:
  void separate();
  std::string& out_;
  bool first_ = true;
};

// Re-keys workspace and variant JSON that comes from JS: each ASCII capital becomes "_" and its
// lower case; nulls stay; "metadata" passes unchanged.
nlohmann::json snake(nlohmann::json value);

}  // namespace tovran::node

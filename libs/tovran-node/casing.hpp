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

// Re-keys workspace and variant JSON that comes from JS: each ASCII capital becomes "_" and its
// lower case; nulls stay; "metadata" passes unchanged.
nlohmann::json snake(nlohmann::json value);

}  // namespace tovran::node

#pragma once

#include <nlohmann/json.hpp>

namespace tovran::node {

// Re-keys a value that goes to JS: "_" removed and the next character upper-cased, null members
// dropped, recursively, except below a member named "metadata".
nlohmann::json camel(nlohmann::json value);

// Re-keys workspace and variant JSON that comes from JS: each ASCII capital becomes "_" and its
// lower case; nulls stay; "metadata" passes unchanged.
nlohmann::json snake(nlohmann::json value);

}  // namespace tovran::node

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Lookups over tool output where anything may be missing or of the wrong kind: a member of the
// wrong kind counts as missing, and nothing throws.
namespace tovran::provider::apple::json {

using Json = nlohmann::json;

// The document, or nothing when the text is not JSON.
std::optional<Json> parse(std::string_view text);

// The member when `value` is an object holding it.
const Json* member(const Json* value, const char* key);
const Json* member(const Json& value, const char* key);

std::optional<std::string> string_member(const Json* value, const char* key);
const Json* array_member(const Json* value, const char* key);
const Json* object_member(const Json* value, const char* key);

// The boolean member, or `otherwise` when it is missing or not a boolean.
bool bool_member(const Json* value, const char* key, bool otherwise);

}  // namespace tovran::provider::apple::json

#include "tovran-provider-apple/json_read.hpp"

namespace tovran::provider::apple::json {

std::optional<Json> parse(std::string_view text) {
  // Tool output is outside input: invalid text and absurd nesting fail quietly, never throw.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

const Json* member(const Json* value, const char* key) {
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

const Json* member(const Json& value, const char* key) { return member(&value, key); }

std::optional<std::string> string_member(const Json* value, const char* key) {
  const Json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

const Json* array_member(const Json* value, const char* key) {
  const Json* m = member(value, key);
  return m && m->is_array() ? m : nullptr;
}

const Json* object_member(const Json* value, const char* key) {
  const Json* m = member(value, key);
  return m && m->is_object() ? m : nullptr;
}

bool bool_member(const Json* value, const char* key, bool otherwise) {
  const Json* m = member(value, key);
  return m && m->is_boolean() ? m->get<bool>() : otherwise;
}

}  // namespace tovran::provider::apple::json

#include "tovran-proxy/json_reader.hpp"

#include <limits>

namespace tovran::proxy {

using nlohmann::json;

namespace {

// A value built in C++ (not parsed) may hold bytes that are not UTF-8; naming it must not throw
// anything but the reader's own error.
std::string shown(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string unexpected_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + shown(value) + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + shown(value) + "`";
    case json::value_t::number_float: return "floating point `" + shown(value) + "`";
    case json::value_t::string: return "string " + shown(value);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "null";
  }
  return "null";
}

void invalid_type(const json& value, std::string_view expected) {
  throw ReadError("invalid type: " + unexpected_value(value) + ", expected " + std::string(expected));
}

void invalid_value(const json& value, std::string_view expected) {
  throw ReadError("invalid value: " + unexpected_value(value) + ", expected " + std::string(expected));
}

void invalid_length(std::size_t length, std::string_view expected) {
  throw ReadError("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

void missing_field(std::string_view name) { throw ReadError("missing field `" + std::string(name) + "`"); }

void unknown_variant(std::string_view value, std::span<const std::string_view> variants) {
  std::string expected;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    expected += (i == 0 ? "" : ", ");
    expected += "`" + std::string(variants[i]) + "`";
  }
  if (variants.size() != 1) expected = "one of " + expected;
  throw ReadError("unknown variant `" + std::string(value) + "`, expected " + expected);
}

std::string read_string(const json& value) {
  if (!value.is_string()) invalid_type(value, "a string");
  return value.get<std::string>();
}

bool read_bool(const json& value) {
  if (!value.is_boolean()) invalid_type(value, "a boolean");
  return value.get<bool>();
}

namespace {

// An integer within [0, max]; `name` is the type named in the error ("u16").
std::uint64_t read_unsigned(const json& value, std::uint64_t max, std::string_view name) {
  if (!value.is_number_integer()) invalid_type(value, name);
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) invalid_value(value, name);
    return n;
  }
  const auto n = value.get<std::int64_t>();
  if (n < 0 || static_cast<std::uint64_t>(n) > max) invalid_value(value, name);
  return static_cast<std::uint64_t>(n);
}

}  // namespace

std::uint16_t read_u16(const json& value) {
  return static_cast<std::uint16_t>(read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16"));
}

std::uint32_t read_u32(const json& value) {
  return static_cast<std::uint32_t>(read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t read_u64(const json& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

double read_f64(const json& value) {
  if (!value.is_number()) invalid_type(value, "f64");
  return value.get<double>();
}

void read_fields(const json& value, std::string_view expected, std::initializer_list<Field> fields) {
  if (!value.is_object()) invalid_type(value, expected);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, member] : value.items()) {
    std::size_t i = 0;
    for (const Field& field : fields) {
      if (field.name == name) {
        field.read(member);
        seen[i] = true;
        break;
      }
      ++i;
    }
  }
  std::size_t i = 0;
  for (const Field& field : fields) {
    if (field.required && !seen[i]) missing_field(field.name);
    ++i;
  }
}

std::size_t read_tag(const json& value, std::string_view expected, std::string_view tag,
                     std::span<const std::string_view> variants) {
  if (!value.is_object()) invalid_type(value, expected);
  const auto it = value.find(tag);
  if (it == value.end()) missing_field(tag);
  if (!it->is_string()) invalid_type(*it, "variant identifier");
  const auto& name = it->get_ref<const std::string&>();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  unknown_variant(name, variants);
}

}  // namespace tovran::proxy

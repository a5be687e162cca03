#pragma once

// Reading the host's JSON records into plain structs. Errors are texts in one fixed set of forms
// ("missing field `url`", "invalid type: string \"x\", expected u16", ...) without line or column,
// because the host passes values, not documents. Readers throw `ReadError`; `read_record` turns
// the first one into the error of the whole read.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovran::proxy {

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a value that was not wanted is named in error texts: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string unexpected_value(const nlohmann::json& value);

[[noreturn]] void invalid_type(const nlohmann::json& value, std::string_view expected);
[[noreturn]] void invalid_value(const nlohmann::json& value, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t length, std::string_view expected);
[[noreturn]] void missing_field(std::string_view name);
[[noreturn]] void unknown_variant(std::string_view value, std::span<const std::string_view> variants);

std::string read_string(const nlohmann::json& value);
bool read_bool(const nlohmann::json& value);
std::uint16_t read_u16(const nlohmann::json& value);
std::uint32_t read_u32(const nlohmann::json& value);
std::uint64_t read_u64(const nlohmann::json& value);
double read_f64(const nlohmann::json& value);

// A JSON array, each element read by `read`.
template <class Read>
auto read_list(const nlohmann::json& value, Read&& read) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<decltype(read(value))> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(read(element));
  return out;
}

// Null reads as absent.
template <class Read>
auto read_nullable(const nlohmann::json& value, Read&& read) -> std::optional<decltype(read(value))> {
  if (value.is_null()) return std::nullopt;
  return read(value);
}

struct Field {
  std::string_view name;
  bool required;
  std::function<void(const nlohmann::json&)> read;
};

// Reads a JSON object member by member in the object's own order; members not listed are
// ignored. A required member that is not there is reported once every present one was read.
// `expected` names the record for a value that is not an object ("struct Rule").
void read_fields(const nlohmann::json& value, std::string_view expected, std::initializer_list<Field> fields);

// The variant named by the string member `tag` of an internally tagged object, as an index
// into `variants`. `expected` names the enum for a value that is not an object.
std::size_t read_tag(const nlohmann::json& value, std::string_view expected, std::string_view tag,
                     std::span<const std::string_view> variants);

// Runs a reader; its first error becomes the error text of the whole read.
template <class Read>
auto read_record(Read&& read) -> std::expected<decltype(read()), std::string> {
  try {
    return read();
  } catch (const ReadError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tovran::proxy

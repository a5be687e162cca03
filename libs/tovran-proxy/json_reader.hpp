#pragma once

// Reading the host's JSON records into plain structs. Errors are texts in one fixed set of forms
// ("missing field `url`", "invalid type: string \"x\", expected u16", ...) without line or column,
// because the host passes values, not documents. Readers throw `ReadError`; `read_record` turns
// the first one into the error of the whole read.
//
// Every reader takes either JSON form: `nlohmann::json` (members in byte order of their names) or
// `nlohmann::ordered_json` (members in the order the host wrote them), for records whose first
// error must be the first wrong member as the host sees it.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovran::proxy {

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A value no JSON text can hold (NaN, an infinity): it can only come from a JS value that was
// never JSON, so a caller may refuse it as a bad argument rather than a bad record.
struct NotJsonError : ReadError {
  using ReadError::ReadError;
};

template <class J>
concept ReaderJson = std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>;

// How a value that was not wanted is named in error texts: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
template <ReaderJson J>
std::string unexpected_value(const J& value);

template <ReaderJson J>
[[noreturn]] void invalid_type(const J& value, std::string_view expected);
template <ReaderJson J>
[[noreturn]] void invalid_value(const J& value, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t length, std::string_view expected);
[[noreturn]] void missing_field(std::string_view name);
[[noreturn]] void unknown_variant(std::string_view value, std::span<const std::string_view> variants);

template <ReaderJson J>
std::string read_string(const J& value);
template <ReaderJson J>
bool read_bool(const J& value);
template <ReaderJson J>
std::uint16_t read_u16(const J& value);
template <ReaderJson J>
std::uint32_t read_u32(const J& value);
template <ReaderJson J>
std::uint64_t read_u64(const J& value);
// A finite number; NaN and the infinities throw `NotJsonError`.
template <ReaderJson J>
double read_f64(const J& value);

// A JSON array, each element read by `read`.
template <ReaderJson J, class Read>
auto read_list(const J& value, Read&& read) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<decltype(read(value))> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(read(element));
  return out;
}

// Null reads as absent.
template <ReaderJson J, class Read>
auto read_nullable(const J& value, Read&& read) -> std::optional<decltype(read(value))> {
  if (value.is_null()) return std::nullopt;
  return read(value);
}

template <ReaderJson J>
struct Field {
  std::string_view name;
  bool required;
  std::function<void(const J&)> read;
};

// Reads a JSON object member by member in the object's own order; members not listed are
// ignored. A required member that is not there is reported once every present one was read.
// `expected` names the record for a value that is not an object ("struct Rule").
template <ReaderJson J>
void read_fields(const J& value, std::string_view expected,
                 std::initializer_list<Field<std::type_identity_t<J>>> fields);

// The variant named by the string member `tag` of an internally tagged object, as an index
// into `variants`. `expected` names the enum for a value that is not an object.
template <ReaderJson J>
std::size_t read_tag(const J& value, std::string_view expected, std::string_view tag,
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

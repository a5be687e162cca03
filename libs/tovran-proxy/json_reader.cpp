#include "tovran-proxy/json_reader.hpp"

#include <cmath>
#include <limits>

namespace tovran::proxy {

namespace {

// A value built in C++ (not parsed) may hold bytes that are not UTF-8; naming it must not throw
// anything but the reader's own error.
template <class J>
std::string shown(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace

template <ReaderJson J>
std::string unexpected_value(const J& value) {
  switch (value.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return "boolean `" + shown(value) + "`";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: return "integer `" + shown(value) + "`";
    case J::value_t::number_float: {
      const double d = value.template get<double>();
      if (std::isnan(d)) return "floating point `NaN`";
      if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
      return "floating point `" + shown(value) + "`";
    }
    case J::value_t::string: return "string " + shown(value);
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    case J::value_t::binary: return "byte array";
    case J::value_t::discarded: return "null";
  }
  return "null";
}

template <ReaderJson J>
void invalid_type(const J& value, std::string_view expected) {
  throw ReadError("invalid type: " + unexpected_value(value) + ", expected " + std::string(expected));
}

template <ReaderJson J>
void invalid_value(const J& value, std::string_view expected) {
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

template <ReaderJson J>
std::string read_string(const J& value) {
  if (!value.is_string()) invalid_type(value, "a string");
  return value.template get<std::string>();
}

template <ReaderJson J>
bool read_bool(const J& value) {
  if (!value.is_boolean()) invalid_type(value, "a boolean");
  return value.template get<bool>();
}

namespace {

// An integer within [0, max]; `name` is the type named in the error ("u16").
template <class J>
std::uint64_t read_unsigned(const J& value, std::uint64_t max, std::string_view name) {
  if (!value.is_number_integer()) invalid_type(value, name);
  if (value.is_number_unsigned()) {
    const auto n = value.template get<std::uint64_t>();
    if (n > max) invalid_value(value, name);
    return n;
  }
  const auto n = value.template get<std::int64_t>();
  if (n < 0 || static_cast<std::uint64_t>(n) > max) invalid_value(value, name);
  return static_cast<std::uint64_t>(n);
}

}  // namespace

template <ReaderJson J>
std::uint16_t read_u16(const J& value) {
  return static_cast<std::uint16_t>(read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16"));
}

template <ReaderJson J>
std::uint32_t read_u32(const J& value) {
  return static_cast<std::uint32_t>(read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

template <ReaderJson J>
std::uint64_t read_u64(const J& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

template <ReaderJson J>
double read_f64(const J& value) {
  if (!value.is_number()) invalid_type(value, "f64");
  const double d = value.template get<double>();
  if (!std::isfinite(d)) throw NotJsonError("invalid value: " + unexpected_value(value) + ", expected a finite f64");
  return d;
}

template <ReaderJson J>
void read_fields(const J& value, std::string_view expected,
                 std::initializer_list<Field<std::type_identity_t<J>>> fields) {
  if (!value.is_object()) invalid_type(value, expected);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, member] : value.items()) {
    std::size_t i = 0;
    for (const Field<J>& field : fields) {
      if (field.name == name) {
        field.read(member);
        seen[i] = true;
        break;
      }
      ++i;
    }
  }
  std::size_t i = 0;
  for (const Field<J>& field : fields) {
    if (field.required && !seen[i]) missing_field(field.name);
    ++i;
  }
}

template <ReaderJson J>
std::size_t read_tag(const J& value, std::string_view expected, std::string_view tag,
                     std::span<const std::string_view> variants) {
  if (!value.is_object()) invalid_type(value, expected);
  const auto it = value.find(tag);
  if (it == value.end()) missing_field(tag);
  if (!it->is_string()) invalid_type(*it, "variant identifier");
  const auto& name = it->template get_ref<const std::string&>();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  unknown_variant(name, variants);
}

// Both JSON forms, and nothing else, are read.
#define TOVRAN_READER_FOR(J)                                                                                  \
  template std::string unexpected_value(const J&);                                                            \
  template void invalid_type(const J&, std::string_view);                                                     \
  template void invalid_value(const J&, std::string_view);                                                    \
  template std::string read_string(const J&);                                                                 \
  template bool read_bool(const J&);                                                                          \
  template std::uint16_t read_u16(const J&);                                                                  \
  template std::uint32_t read_u32(const J&);                                                                  \
  template std::uint64_t read_u64(const J&);                                                                  \
  template double read_f64(const J&);                                                                         \
  template void read_fields(const J&, std::string_view, std::initializer_list<Field<J>>);                     \
  template std::size_t read_tag(const J&, std::string_view, std::string_view, std::span<const std::string_view>);
TOVRAN_READER_FOR(nlohmann::json)
TOVRAN_READER_FOR(nlohmann::ordered_json)
#undef TOVRAN_READER_FOR

}  // namespace tovran::proxy

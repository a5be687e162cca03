#include "tovran-proxy/json_reader.hpp"

#include <gtest/gtest.h>

namespace tovran::proxy {
namespace {

using nlohmann::json;

template <class Read>
std::string error_of(Read&& read) {
  const auto got = read_record(read);
  return got ? "no error" : got.error();
}

TEST(JsonReader, NamesUnexpectedValuesOneWay) {
  struct Case {
    json value;
    std::string named;
  } cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {json(-3), "integer `-3`"},
      {json(7u), "integer `7`"},
      {2.5, "floating point `2.5`"},
      {100.0, "floating point `100.0`"},
      {"a\"b", R"(string "a\"b")"},
      {std::string("a\xFF"), "string \"a\xEF\xBF\xBD\""},  // bytes that are not UTF-8 are named, not thrown on
      {json::array({1}), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(unexpected_value(c.value), c.named) << c.value.dump();
}

TEST(JsonReader, ReadsNumbersWithinTheirType) {
  struct Case {
    json value;
    std::string error;
  } cases[] = {
      {json(4294967296u), "invalid value: integer `4294967296`, expected u32"},
      {json(-1), "invalid value: integer `-1`, expected u32"},
      {json(1.0), "invalid type: floating point `1.0`, expected u32"},
      {json("1"), R"(invalid type: string "1", expected u32)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { return read_u32(c.value); }), c.error) << c.value.dump();
  EXPECT_EQ(read_u32(json(4294967295u)), 4294967295u);
  EXPECT_EQ(read_u16(json(65535)), 65535);  // a signed integer that fits
  EXPECT_EQ(read_f64(json(3)), 3.0);        // whole numbers are numbers too
  EXPECT_EQ(error_of([] { return read_f64(json(nullptr)); }), "invalid type: null, expected f64");
}

TEST(JsonReader, ReadsRecordsAndVariants) {
  const std::string_view one[] = {"only"};
  EXPECT_EQ(error_of([&] { return read_tag(json{{"kind", "x"}}, "enum E", "kind", one); }),
            "unknown variant `x`, expected `only`");
  EXPECT_EQ(error_of([&] { return read_tag(json::array(), "enum E", "kind", one); }),
            "invalid type: sequence, expected enum E");
  EXPECT_EQ(error_of([] { invalid_length(3, "a pair"); return 0; }), "invalid length 3, expected a pair");

  auto pair = [](const json& v) {
    std::optional<std::string> a;
    std::uint64_t b = 9;
    read_fields(v, "struct Pair",
                {{"a", false, [&](const json& m) { a = read_nullable(m, read_string<json>); }},
                 {"b", true, [&](const json& m) { b = read_u64(m); }}});
    return std::pair(a, b);
  };
  EXPECT_EQ(pair(json{{"a", nullptr}, {"b", 1}, {"c", "ignored"}}), std::pair(std::optional<std::string>(), 1ul));
  EXPECT_EQ(error_of([&] { return pair(json{{"a", "x"}}); }), "missing field `b`");
  EXPECT_EQ(error_of([&] { return pair(json{{"a", 1}}); }), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of([&] { return read_list(json::array({json{{"b", 1}}, json(3)}), pair); }),
            "invalid type: integer `3`, expected struct Pair");
}

}  // namespace
}  // namespace tovran::proxy

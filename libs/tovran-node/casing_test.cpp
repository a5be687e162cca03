#include "tovran-node/casing.hpp"

#include <gtest/gtest.h>

#include "tovran-node/convert.hpp"
#include "tovran-work/names.hpp"

namespace tovran::node {
namespace {

using Json = nlohmann::json;

TEST(Camel, RecasesKeys) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"root_path", "rootPath"}, {"a__b", "aB"},       {"_private", "Private"}, {"trailing_", "trailing"},
      {"x_1", "x1"},             {"", ""},             {"a_\xC3\xA4", "a\xC3\x84"},  // a_ä -> aÄ
      {"a_\xC3\x9F", "aSS"},     {"already", "already"},
  };
  for (const auto& c : cases) {
    Json in = {{c.in, 1}};
    EXPECT_EQ(camel(in), (Json{{c.out, 1}})) << c.in;
  }
}

TEST(Snake, RecasesAsciiCapitalsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"rootPath", "root_path"}, {"buildType", "build_type"}, {"URL", "_u_r_l"}, {"Id", "_id"},
      {"\xC3\x84rger", "\xC3\x84rger"},  // Ärger stays
      {"already_snake", "already_snake"},
  };
  for (const auto& c : cases) {
    Json in = {{c.in, 1}};
    EXPECT_EQ(snake(in), (Json{{c.out, 1}})) << c.in;
  }
}

TEST(Camel, DropsNullMembersButKeepsNullElements) {
  Json in = Json::parse(R"({"a": null, "b_c": [null, 1], "d": [{"e_f": null, "g_h": 2}]})");
  EXPECT_EQ(camel(in), Json::parse(R"({"bC": [null, 1], "d": [{"gH": 2}]})"));
}

TEST(Snake, KeepsNulls) { EXPECT_EQ(snake(Json::parse(R"({"fooBar": null})")), Json::parse(R"({"foo_bar": null})")); }

TEST(Recasing, MetadataExemptionIsDecidedBySourceKeyAtEveryDepth) {
  Json in = Json::parse(R"({"metadata": {"some_key": null}, "meta_data": {"some_key": null, "other_key": 1},
                            "inner": [{"metadata": {"x_y": null}}]})");
  EXPECT_EQ(camel(in), Json::parse(R"({"metadata": {"some_key": null}, "metaData": {"otherKey": 1},
                                       "inner": [{"metadata": {"x_y": null}}]})"));
  Json s = Json::parse(R"({"metadata": {"someKey": 1}, "innerValue": {"metadata": {"aB": 2}, "cD": 3}})");
  EXPECT_EQ(snake(s), Json::parse(R"({"metadata": {"someKey": 1}, "inner_value": {"metadata": {"aB": 2}, "c_d": 3}})"));
}

TEST(Recasing, NullMetadataIsDroppedByCamelAndKeptBySnake) {
  EXPECT_EQ(camel(Json::parse(R"({"metadata": null})")), Json::object());
  EXPECT_EQ(snake(Json::parse(R"({"metadata": null})")), Json::parse(R"({"metadata": null})"));
}

TEST(Recasing, CollisionsKeepTheLaterSourceKey) {
  EXPECT_EQ(camel(Json::parse(R"({"aB": 1, "a_b": 2})")), Json::parse(R"({"aB": 2})"));
  EXPECT_EQ(snake(Json::parse(R"({"fooBar": 1, "foo_bar": 2})")), Json::parse(R"({"foo_bar": 2})"));
}

TEST(Recasing, ScalarsPassUnchanged) {
  for (const Json& v : {Json(nullptr), Json(true), Json(3.5), Json("a_b")}) {
    EXPECT_EQ(camel(v), v);
    EXPECT_EQ(snake(v), v);
  }
}

// A nested value of `depth` levels: arrays or single-member objects.
Json nested(std::size_t depth, bool objects) {
  Json value = 1;
  for (std::size_t i = 0; i < depth; ++i) value = objects ? Json{{"a_b", std::move(value)}} : Json::array({std::move(value)});
  return value;
}

TEST(Recase, DepthIsBoundedInsteadOfRunningOutOfStack) {
  for (const bool objects : {false, true}) {
    EXPECT_NO_THROW(camel(nested(kMaxDepth, objects))) << objects;
    for (const std::size_t depth : {kMaxDepth + 1, std::size_t{50000}}) {
      EXPECT_THROW(camel(nested(depth, objects)), TooDeep) << depth;
      EXPECT_THROW(snake(nested(depth, objects)), TooDeep) << depth;
    }
  }
  // Below "metadata" nothing is re-cased, so nothing is walked either.
  EXPECT_NO_THROW(camel(Json{{"metadata", nested(50000, true)}}));
}

TEST(CamelText, IsTheTextOfTheRecasedValue) {
  const char* cases[] = {
      R"({"a": null, "b_c": [null, 1, -2, 2.5, true], "d": [{"e_f": null, "g_h": "x\"y\\z\n\u0001"}]})",
      R"({"metadata": {"some_key": null, "a": [null]}, "meta_data": {"some_key": null, "other_key": 1}})",
      R"({"a_a": 1, "aB": 2, "a_1": 3, "aA": 4})",  // re-casing reorders and merges keys
      R"({"aB": 1, "a_b": 2, "a_\u00e4": 3, "big": 18446744073709551615, "small": -9223372036854775808})",
      R"([{"x_y": {}}, [], "s", 0])",
      R"("plain")",
  };
  for (const char* text : cases) {
    const Json value = Json::parse(text);
    EXPECT_EQ(Json::parse(camel_text(value)), camel(value)) << text;
    EXPECT_EQ(camel_text(value), camel(value).dump()) << text;
  }
  // Bytes that are not UTF-8 arrive replaced, never as a text JSON.parse would refuse; a name's
  // shown bytes arrive as the escapes of their surrogates, beside text that stays lossy.
  EXPECT_EQ(camel_text(Json{{"k_v", std::string("a\xff")}}), "{\"kV\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(camel_text(Json{{"path", text::name_text("d\xE9/\"b\xFF\xC3\xA9")}}),
            "{\"path\":\"d\\udce9/\\\"b\\udcff\xC3\xA9\"}");
  EXPECT_EQ(json_text(Json(text::name_text("\xFF") + "\xE2\x82")), "\"\\udcff\xEF\xBF\xBD\"");
  EXPECT_EQ(json_text(Json{{"k_v", nullptr}}), R"({"k_v":null})");
}

}  // namespace
}  // namespace tovran::node

#include "tovran-proxy/rule.hpp"

#include <gtest/gtest.h>

namespace tovran::proxy {
namespace {

using Ordered = nlohmann::ordered_json;

// One enabled rule around the given action text.
std::string rule_with(const std::string& action) {
  return R"({"id":"r","name":"R","enabled":true,"url":"*","action":)" + action + "}";
}

TEST(ReadRules, RefusesTheWholeListWithTheFirstError) {
  const std::string ok = rule_with(R"({"type":"block"})");
  const std::string variants =
      "`mock`, `block`, `delay`, `headers`, `mapRemote`, `throttle`, `breakpoint`, `script`";
  struct Case {
    std::string input, error;
  } cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {R"("rules")", R"(invalid type: string "rules", expected a sequence)"},
      {"null", "invalid type: null, expected a sequence"},
      {"[5]", "invalid type: integer `5`, expected struct Rule"},
      {"[" + ok + "," + ok + R"(,{"id":"c","name":"C","enabled":true,"url":"*"}])", "missing field `action`"},
      {"[" + rule_with(R"({"type":"mock"})") + "]", "missing field `status`"},
      {"[" + rule_with(R"({"type":"Mock","status":200})") + "]", "unknown variant `Mock`, expected one of " + variants},
      {"[" + rule_with(R"({"status":200})") + "]", "missing field `type`"},
      {"[" + rule_with(R"({"type":5})") + "]", "invalid type: integer `5`, expected variant identifier"},
      {"[" + rule_with(R"("block")") + "]", R"(invalid type: string "block", expected internally tagged enum Action)"},
      {"[" + rule_with(R"({"type":"mock","status":70000})") + "]", "invalid value: integer `70000`, expected u16"},
      {"[" + rule_with(R"({"type":"mock","status":-1})") + "]", "invalid value: integer `-1`, expected u16"},
      {"[" + rule_with(R"({"type":"mock","status":200.5})") + "]",
       "invalid type: floating point `200.5`, expected u16"},
      {"[" + rule_with(R"({"type":"delay","ms":-5})") + "]", "invalid value: integer `-5`, expected u64"},
      {"[" + rule_with(R"({"type":"delay","ms":1e20})") + "]", "invalid type: floating point `1e+20`, expected u64"},
      {"[" + rule_with(R"({"type":"throttle","downKbps":"fast"})") + "]",
       R"(invalid type: string "fast", expected u64)"},
      {"[" + rule_with(R"({"type":"breakpoint","response":1})") + "]",
       "invalid type: integer `1`, expected a boolean"},
      {"[" + rule_with(R"({"type":"mock","status":200,"headers":{}})") + "]", "invalid type: map, expected a sequence"},
      {"[" + rule_with(R"({"type":"mock","status":200,"headers":["x"]})") + "]",
       R"(invalid type: string "x", expected struct Header)"},
      {"[" + rule_with(R"({"type":"mock","status":200,"headers":[{"name":"a"}]})") + "]", "missing field `value`"},
      {"[" + rule_with(R"({"type":"headers","request":[true]})") + "]",
       "invalid type: boolean `true`, expected struct HeaderEdit"},
      {"[" + rule_with(R"({"type":"headers","response":[{"name":"a","value":5}]})") + "]",
       "invalid type: integer `5`, expected a string"},
      {"[" + rule_with(R"({"type":"mapRemote"})") + "]", "missing field `url`"},
      {R"([{"id":"a","name":"A","enabled":"yes","url":"*","action":{"type":"block"}}])",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"([{"id":"a","name":"A","enabled":true,"url":"*","regex":null,"action":{"type":"block"}}])",
       "invalid type: null, expected a boolean"},
      {R"([{"id":"a","name":"A","enabled":true,"action":{"type":"block"}}])", "missing field `url`"},
      // Members are read in the object's order and missing ones reported after them.
      {R"([{"url":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"action":{"type":"nope"}}])", "unknown variant `nope`, expected one of " + variants},
      // The host's order, not the names' byte order: `id` comes before `action` here.
      {R"([{"id":1,"name":"A","enabled":true,"url":"*","action":{"type":"nope"}}])",
       "invalid type: integer `1`, expected a string"},
      {R"([{"url":"*","enabled":0,"id":1}])", "invalid type: integer `0`, expected a boolean"},
      {R"([{"id":"a","action":{"status":"x","type":"mock"}}])", R"(invalid type: string "x", expected u16)"},
  };
  for (const auto& c : cases) {
    const auto got = read_rules(Ordered::parse(c.input));
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error(), c.error) << c.input;
  }
}

TEST(ReadRules, FillsDefaultsAndIgnoresUnknownMembers) {
  const auto got = read_rules(Ordered::parse(R"([
    {"id":"1","name":"Any","enabled":false,"url":"","action":{"type":"breakpoint"},"extra":[1]},
    {"id":"2","name":"Slow","enabled":true,"method":null,"url":"*","action":{"type":"throttle","downKbps":100}},
    {"id":"3","name":"Mock","enabled":true,"method":" post ","url":"a","regex":true,
     "action":{"type":"mock","status":204}},
    {"id":"4","name":"Edit","enabled":true,"url":"*",
     "action":{"type":"headers","request":[{"name":"X-A","value":null},{"name":"X-B","value":"b"}]}},
    {"id":"5","name":"Block","enabled":true,"url":"*","action":{"type":"block","status":"ignored"}},
    {"id":"6","name":"Script","enabled":true,"url":"*","action":{"type":"script"}},
    {"id":"7","name":"Big","enabled":true,"url":"*","action":{"type":"delay","ms":18446744073709551615}}
  ])"));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 7u);
  const auto& r = *got;
  EXPECT_FALSE(r[0].regex);
  EXPECT_FALSE(r[0].method);
  EXPECT_EQ(r[0].action.kind, (Action{Action::Breakpoint{true, false}}.kind));
  EXPECT_FALSE(r[1].method);
  EXPECT_EQ(r[1].action.kind, (Action{Action::Throttle{0, 100, 0}}.kind));
  EXPECT_EQ(r[2].method, " post ");
  EXPECT_TRUE(r[2].regex);
  EXPECT_EQ(r[2].action.kind, (Action{Action::Mock{204, {}, ""}}.kind));
  EXPECT_EQ(r[3].action.kind,
            (Action{Action::Headers{{{"X-A", std::nullopt}, {"X-B", "b"}}, {}}}.kind));
  EXPECT_EQ(r[4].action.kind, (Action{Action::Block{}}.kind));
  EXPECT_EQ(r[5].action.kind, (Action{Action::Script{""}}.kind));
  EXPECT_EQ(r[6].action.kind, (Action{Action::Delay{18446744073709551615u}}.kind));
  EXPECT_EQ(r[6].id, "7");
  EXPECT_EQ(r[6].name, "Big");
  EXPECT_TRUE(r[6].enabled);

  EXPECT_EQ(read_rules(Ordered::array())->size(), 0u);
}

}  // namespace
}  // namespace tovran::proxy

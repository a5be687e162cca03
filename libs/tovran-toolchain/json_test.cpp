#include "tovran-toolchain/json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tovran-node/casing.hpp"

namespace tovran::toolchain {
namespace {

TEST(ProjectMatchJson, FreshMatchWritesEveryMemberWithNullName) {
  auto j = to_json(ProjectMatch::make("x", 0.5f));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"confidence":0.5,"markers":[],"metadata":{},"name":null,"provider_id":"x"})");
}

TEST(ProjectMatchJson, WithMetaReplacesAndKeepsKeysSorted) {
  auto m = ProjectMatch::make("node", 1.0f).with_meta("zeta", 1).with_meta("alpha", "a").with_meta("zeta", true);
  auto j = to_json(m);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["metadata"].dump(), R"({"alpha":"a","zeta":true})");
}

TEST(ProjectMatchJson, ConfidencesWidenFromSinglePrecision) {
  struct Case {
    float confidence;
    const char* written;
  } cases[] = {{0.1f, "0.10000000149011612"}, {0.4f, "0.4000000059604645"}, {0.8f, "0.800000011920929"}, {1.0f, "1.0"},
               {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& c : cases) {
    auto j = to_json(ProjectMatch::make("g", c.confidence));
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["confidence"].dump(), c.written) << c.confidence;
  }
  // Read back, the widened 0.1 narrows to exactly the float it came from.
  auto back = project_match_from_json(*to_json(ProjectMatch::make("g", 0.1f)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->confidence, 0.1f);
}

// A path that is not UTF-8 is written as its name and read back to the same bytes; a path that
// stands for no bytes is refused rather than read as some other folder.
TEST(RecordJson, PathsCrossAsTheirNames) {
  Task task;
  task.cwd = std::string("/w/\xff\xfe");
  EXPECT_EQ((*to_json(task))["cwd"], "/w/\xED\xB3\xBF\xED\xB3\xBE");
  ToolchainInstallation inst;
  inst.root_path = "/usr";
  inst.tools["node"] = std::string("/usr/\x80node");
  EXPECT_EQ((*to_json(inst))["tools"]["node"], "/usr/\xED\xB2\x80node");

  BuildVariant variant;
  variant.metadata = {{"moduleDirectory", "apps/\xff"}, {"variantName", "free"}};
  EXPECT_EQ((*to_json(variant))["metadata"], Json({{"moduleDirectory", "apps/\xED\xB3\xBF"}, {"variantName", "free"}}));

  for (const std::string root : {"/w/\xc3", "/w/caf\xc3\xa9", "/w/real\xef\xbf\xbd", "/w/\xed\xb3\xbf"}) {
    Project project{"id", root, "n", {}};
    auto back = project_from_json(*to_json(project));
    ASSERT_TRUE(back) << root;
    EXPECT_EQ(back->root_path.native(), root);
  }
  // A lone high surrogate kept in its three bytes, and two shown bytes that read as "é".
  for (const std::string root : {"/w/\xED\xA0\x80", "/w/\xED\xB3\x83\xED\xB2\xA9"}) {
    auto back = project_from_json(Json{{"id", "id"}, {"root_path", root}, {"name", "n"}, {"matches", Json::array()}});
    ASSERT_FALSE(back) << root;
    EXPECT_NE(back.error().find("root_path"), std::string::npos) << back.error();
  }
}

TEST(RecordJson, EnumerationsAndMapsAsWords) {
  Task task;
  task.id = "t";
  task.group = TaskGroup::clean;
  task.cwd = "/p";
  task.env = {{"B", "2"}, {"A", "1"}};
  auto j = to_json(task);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(),
            R"({"args":[],"command":"","cwd":"/p","description":null,"env":{"A":"1","B":"2"},"from_project_content":false,)"
            R"("group":"clean","id":"t","name":"","problem_matchers":[],"provider_id":""})");

  RunTarget target{"d", "Pixel", "android", RunTargetKind::emulator, RunTargetState::booting, std::nullopt, {{"has_null", nullptr}}};
  EXPECT_EQ(to_json(target)->dump(),
            R"({"description":null,"id":"d","kind":"emulator","metadata":{"has_null":null},"name":"Pixel","provider_id":"android","state":"booting"})");

  ToolchainInstallation inst{"node", "/usr/bin", "20.1.0", {{"node", "/usr/bin/node"}}, ToolchainSource::well_known};
  EXPECT_EQ(to_json(inst)->dump(),
            R"({"root_path":"/usr/bin","source":"well-known","toolchain_id":"node","tools":{"node":"/usr/bin/node"},"version":"20.1.0"})");
  EXPECT_EQ(to_json(ToolchainSource::user_configured).dump(), R"("user-configured")");
  EXPECT_EQ(to_json(Problem{"m", std::nullopt, Severity::warning})->dump(), R"({"message":"m","remedy":null,"severity":"warning"})");
}

TEST(RecordJson, ReadsProjectsMatchesAndVariants) {
  struct Case {
    const char* json;
    bool project_ok;
    const char* error_part;
  } project_cases[] = {
      {R"({"id":"a","root_path":"/r","name":"n","matches":[],"primary":{}})", true, ""},
      {R"({"id":"a","root_path":"/r","name":"n"})", false, "`matches`"},
      {R"({"id":"a","root_path":"/r","name":7,"matches":[]})", false, "string"},
      {R"(["a","/r","n",[]])", true, ""},
      {R"(["a","/r","n"])", false, "length"},
      {R"("text")", false, "struct Project"},
      {R"({"id":"a","root_path":"/r","name":"n","matches":[{"provider_id":"x","confidence":1,"metadata":{}}]})", false, "`markers`"},
  };
  for (const auto& c : project_cases) {
    auto p = project_from_json(Json::parse(c.json));
    EXPECT_EQ(bool(p), c.project_ok) << c.json;
    if (!p) {
      EXPECT_NE(p.error().find(c.error_part), std::string::npos) << p.error();
    }
  }

  auto with_name = project_match_from_json(Json::parse(R"({"provider_id":"x","confidence":0.5,"markers":["a"],"metadata":{"k":null},"name":"N"})"));
  ASSERT_TRUE(with_name);
  EXPECT_EQ(with_name->name, "N");
  EXPECT_TRUE(with_name->metadata.at("k").is_null());
  for (const char* absent : {R"({"provider_id":"x","confidence":0.5,"markers":[],"metadata":{}})",
                             R"({"provider_id":"x","confidence":0.5,"markers":[],"metadata":{},"name":null})",
                             R"(["x",0.5,null,[],{}])"}) {
    auto m = project_match_from_json(Json::parse(absent));
    ASSERT_TRUE(m) << absent;
    EXPECT_FALSE(m->name);
  }
  EXPECT_FALSE(project_match_from_json(Json::parse(R"({"provider_id":"x","confidence":"1","markers":[],"metadata":{}})")));
  EXPECT_FALSE(project_match_from_json(Json::parse(R"({"provider_id":"x","confidence":1,"markers":[],"metadata":[]})")));

  auto variant = build_variant_from_json(Json::parse(R"({"id":"v","name":"Debug","provider_id":"apple","runnable":true,"metadata":{}})"));
  ASSERT_TRUE(variant);
  EXPECT_FALSE(variant->module || variant->build_type || variant->flavor || variant->scheme || variant->configuration);
  auto no_runnable = build_variant_from_json(Json::parse(R"({"id":"v","name":"Debug","provider_id":"apple","metadata":{}})"));
  ASSERT_FALSE(no_runnable);
  EXPECT_NE(no_runnable.error().find("`runnable`"), std::string::npos);
  auto positional = build_variant_from_json(Json::parse(R"(["v","n","android","app","debug",null,null,null,false,{"a":1}])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->module, "app");
  EXPECT_EQ(positional->build_type, "debug");
}

TEST(RecordJson, MatchListsReadWholeOrNotAtAll) {
  auto two = project_matches_from_json(Json::parse(R"([{"provider_id":"a","confidence":1,"markers":[],"metadata":{}},["b",0.1,"B",["x"],{}]])"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].name, "B");
  EXPECT_FALSE(project_matches_from_json(Json::parse(R"([{"provider_id":"a","confidence":1,"markers":[],"metadata":{}},{}])")));
  EXPECT_FALSE(project_matches_from_json(Json::parse(R"({"provider_id":"a"})")));
}

// The shapes JS receives: camelCase names, absent values gone, metadata untouched at every depth,
// while env and tools maps are re-keyed like any other object.
TEST(RecordJson, WhatJsSeesAfterCamel) {
  Task task;
  task.id = "node:script:build";
  task.cwd = "/w";
  task.env = {{"NODE_ENV", "production"}};
  task.problem_matchers = {"tovran.tsc"};
  task.from_project_content = true;
  BuildVariant variant{"v", "Debug", "android", std::nullopt, "debug", std::nullopt, std::nullopt, std::nullopt, true, {{"app_id", nullptr}}};
  RunTarget target{"avd:Pixel", "Pixel", "android", RunTargetKind::emulator, RunTargetState::offline, std::nullopt,
                   {{"avd_name", "Pixel"}, {"nested", Json{{"snake_key", nullptr}}}}};
  ToolchainInstallation inst{"node", "/usr/bin", std::nullopt, {{"node_gyp", "/usr/bin/node-gyp"}}, ToolchainSource::path};
  struct Case {
    std::expected<Json, std::string> written;
    const char* seen;
  } cases[] = {
      {to_json(ProjectMatch::make("x", 0.5f)), R"({"confidence":0.5,"markers":[],"metadata":{},"providerId":"x"})"},
      {to_json(ProjectMatch::make("generic", 0.1f)), R"({"confidence":0.10000000149011612,"markers":[],"metadata":{},"providerId":"generic"})"},
      {to_json(ProjectMatch::make("odd", std::numeric_limits<float>::quiet_NaN())), R"({"markers":[],"metadata":{},"providerId":"odd"})"},
      {to_json(task),
       R"({"args":[],"command":"","cwd":"/w","env":{"NODEENV":"production"},"fromProjectContent":true,"group":"other",)"
       R"("id":"node:script:build","name":"","problemMatchers":["tovran.tsc"],"providerId":""})"},
      {to_json(variant), R"({"buildType":"debug","id":"v","metadata":{"app_id":null},"name":"Debug","providerId":"android","runnable":true})"},
      {to_json(target),
       R"({"id":"avd:Pixel","kind":"emulator","metadata":{"avd_name":"Pixel","nested":{"snake_key":null}},"name":"Pixel",)"
       R"("providerId":"android","state":"offline"})"},
      {to_json(inst), R"({"rootPath":"/usr/bin","source":"path","toolchainId":"node","tools":{"nodeGyp":"/usr/bin/node-gyp"}})"},
      {to_json(Problem{"m", std::nullopt, Severity::info}), R"({"message":"m","severity":"info"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.written) << c.seen;
    EXPECT_EQ(node::camel(*c.written).dump(), c.seen);
  }
}

// What JS sends back after `snake` reads as the record that was written.
TEST(RecordJson, CamelThenSnakeReadsBack) {
  Project p{"0123456789abcdef", "/w/app", "app", {ProjectMatch::make("generic", 0.1f).with_meta("isGitRepository", true)}};
  p.matches.insert(p.matches.begin(), ProjectMatch::make("node", 1.0f).with_meta("packageManager", "pnpm").with_meta("scripts", Json::array({"build"})));
  p.matches[0].markers = {"package.json", "pnpm-lock.yaml"};
  Json from_js = node::camel(*to_json(p));
  from_js["primary"] = true;  // a member the host adds
  auto back = project_from_json(node::snake(from_js));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(back->matches[1].confidence, 0.1f);

  BuildVariant v{"v", "Debug", "apple", std::nullopt, std::nullopt, std::nullopt, "App", "Debug", true, {{"bundleId", "x.y"}}};
  auto variant = build_variant_from_json(node::snake(node::camel(*to_json(v))));
  ASSERT_TRUE(variant) << variant.error();
  EXPECT_EQ(*variant, v);
}

TEST(RecordJson, ProjectRoundTrips) {
  Project p{"0123456789abcdef", "/w/app", "app", {ProjectMatch::make("rust", 1.0f).with_meta("isWorkspaceRoot", false)}};
  p.matches[0].markers = {"Cargo.toml"};
  p.matches[0].name = "app";
  auto back = project_from_json(*to_json(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace tovran::toolchain

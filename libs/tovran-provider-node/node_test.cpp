#include "tovran-provider-node/node.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::node {
namespace {

using toolchain::testing::TempTree;

std::optional<ProjectMatch> detect_in(const TempTree& tree) {
  DiskProbe probe(tree.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
  return NodeProjectProvider().detect(DetectContext{probe, Cancel(), Platform::macos});
}

TEST(NodeProjectProvider, PackageManagerMarkersScriptsAndMonorepo) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    const char* manager;
    std::vector<std::string> markers;
    std::vector<std::string> scripts;
    bool monorepo;
    std::optional<std::string> project_name;
  } cases[] = {
      {"declared manager wins over lock files",
       {{"package.json", R"({"packageManager":"pnpm@9.1.0","name":"web"})"}, {"yarn.lock", ""}},
       "pnpm", {"package.json"}, {}, false, "web"},
      {"unknown declared manager falls back to lock files",
       {{"package.json", R"({"packageManager":"deno@1"})"}}, "npm", {"package.json"}, {}, false, std::nullopt},
      {"lock files in their order", {{"package.json", "{}"}, {"package-lock.json", ""}, {"bun.lockb", ""}}, "bun",
       {"package.json", "bun.lockb"}, {}, false, std::nullopt},
      {"each lock file", {{"package.json", "{}"}, {"npm-shrinkwrap.json", ""}, {"pnpm-lock.yaml", ""}}, "pnpm",
       {"package.json", "pnpm-lock.yaml"}, {}, false, std::nullopt},
      {"bun text lock", {{"package.json", "{}"}, {"bun.lock", ""}}, "bun", {"package.json", "bun.lock"}, {}, false, std::nullopt},
      {"yarn", {{"package.json", "{}"}, {"yarn.lock", ""}}, "yarn", {"package.json", "yarn.lock"}, {}, false, std::nullopt},
      {"scripts sorted, workspaces null still a monorepo",
       {{"package.json", R"({"scripts":{"test":"t","build":"b","dev":"d"},"workspaces":null,"name":""})"}}, "npm",
       {"package.json"}, {"build", "dev", "test"}, true, std::nullopt},
      {"invalid JSON is an empty document",
       {{"package.json", R"({"name":"x"} trailing)"}, {"pnpm-workspace.yaml", ""}, {"yarn.lock", ""}}, "yarn",
       {"package.json", "yarn.lock"}, {}, true, std::nullopt},
      {"deno.jsonc alone", {{"deno.jsonc", "{"}}, "deno", {"deno.jsonc"}, {}, false, std::nullopt},
      {"deno.json before deno.jsonc", {{"deno.jsonc", ""}, {"deno.json", ""}}, "deno", {"deno.json"}, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    TempTree tree;
    for (const auto& [f, content] : c.files) tree.file(f, content);
    auto m = detect_in(tree);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->provider_id, "node");
    EXPECT_EQ(m->confidence, 1.0f);
    EXPECT_EQ(m->metadata.at("packageManager"), c.manager) << c.name;
    EXPECT_EQ(m->markers, c.markers) << c.name;
    EXPECT_EQ(m->metadata.at("scripts"), Json(c.scripts)) << c.name;
    EXPECT_EQ(m->metadata.at("isMonorepoRoot"), c.monorepo) << c.name;
    EXPECT_EQ(m->name, c.project_name) << c.name;
  }
  TempTree none;
  none.file("index.js");
  EXPECT_FALSE(detect_in(none));
}

TEST(NodeTaskProvider, OneTaskPerScriptWithManagerVerbAndGroup) {
  Project project{"id", "/w/app", "app", {ProjectMatch::make("generic", 0.1f)}};
  auto node = ProjectMatch::make("node", 1.0f).with_meta("packageManager", "pnpm").with_meta(
      "scripts", Json::array({"build", "dev", 3, "start", "test", "clean", "lint"}));
  project.matches.push_back(node);
  auto tasks = NodeTaskProvider().tasks(project, ToolchainContext{});
  ASSERT_EQ(tasks.size(), 6u);
  EXPECT_EQ(tasks[0].id, "node:script:build");
  EXPECT_EQ(tasks[0].description, "pnpm run build");
  EXPECT_EQ(tasks[0].command, "pnpm");
  EXPECT_EQ(tasks[0].args, (std::vector<std::string>{"run", "build"}));
  EXPECT_EQ(tasks[0].cwd, "/w/app");
  EXPECT_TRUE(tasks[0].from_project_content);
  EXPECT_TRUE(tasks[0].problem_matchers.empty() && tasks[0].env.empty());
  std::vector<TaskGroup> groups;
  for (const auto& t : tasks) groups.push_back(t.group);
  EXPECT_EQ(groups, (std::vector<TaskGroup>{TaskGroup::build, TaskGroup::run, TaskGroup::run, TaskGroup::test, TaskGroup::clean,
                                            TaskGroup::other}));

  Project deno{"id", "/d", "d", {ProjectMatch::make("node", 1.0f).with_meta("packageManager", "deno").with_meta("scripts", Json::array({"serve"}))}};
  auto deno_tasks = NodeTaskProvider().tasks(deno, ToolchainContext{});
  ASSERT_EQ(deno_tasks.size(), 1u);
  EXPECT_EQ(deno_tasks[0].command, "deno");
  EXPECT_EQ(deno_tasks[0].args, (std::vector<std::string>{"task", "serve"}));
  EXPECT_EQ(deno_tasks[0].description, "deno task serve");

  Project defaults{"id", "/d", "d", {ProjectMatch::make("node", 1.0f).with_meta("packageManager", 5).with_meta("scripts", Json::array({"x"}))}};
  EXPECT_EQ(NodeTaskProvider().tasks(defaults, ToolchainContext{}).at(0).command, "npm");
  Project no_scripts{"id", "/d", "d", {ProjectMatch::make("node", 1.0f).with_meta("scripts", "build")}};
  EXPECT_TRUE(NodeTaskProvider().tasks(no_scripts, ToolchainContext{}).empty());
  Project other{"id", "/d", "d", {ProjectMatch::make("rust", 1.0f)}};
  EXPECT_TRUE(NodeTaskProvider().tasks(other, ToolchainContext{}).empty());
}

// A script name the manager would read as an option of its own, or as "list the scripts", gets
// no task: its task would run something else and end with 0.
TEST(NodeTaskProvider, ScriptNamesTheManagerWouldReadAsOptionsGetNoTask) {
  for (const char* manager : {"npm", "yarn", "pnpm", "bun", "deno"}) {
    Project project{"id", "/w", "w", {ProjectMatch::make("node", 1.0f).with_meta("packageManager", manager).with_meta(
                                          "scripts", Json::array({"-s", "--version", "-", "", "build", "a-b", "x--y"}))}};
    std::vector<std::vector<std::string>> args;
    for (const auto& t : NodeTaskProvider().tasks(project, ToolchainContext{})) args.push_back(t.args);
    const std::string verb = std::string(manager) == "deno" ? "task" : "run";
    EXPECT_EQ(args, (std::vector<std::vector<std::string>>{{verb, "build"}, {verb, "a-b"}, {verb, "x--y"}})) << manager;
  }
}

void executable(const TempTree& tree, const char* rel, const std::string& script) {
  tree.file(rel, script);
  ::chmod((tree / rel).c_str(), 0755);
}

TEST(NodeToolchainProvider, FindsNodeAndItsManagersOnAbsolutePathEntriesOnly) {
  TempTree tree;
  tree.dir("first/node");  // a folder named node is passed over
  executable(tree, "bin/node", "#!/bin/sh\nprintf 'v18.19.0\\n'\n");
  executable(tree, "bin/npm", "");
  executable(tree, "other/pnpm", "");
  executable(tree, "project/node", "#!/bin/sh\necho opened\n");
  auto context = ToolchainContext::real();
  context.environment["PATH"] = "::" + (tree / "first").string() + "::.:project:" + (tree / "bin").string() + ":" + (tree / "other").string();
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(tree.root());  // "project/node" and "./node" must not be picked from here
  auto found = NodeToolchainProvider().detect(context);
  std::filesystem::current_path(saved);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->toolchain_id, "node");
  EXPECT_EQ(found->version, "18.19.0");
  EXPECT_EQ(found->root_path, tree / "bin");
  EXPECT_EQ(found->source, ToolchainSource::path);
  std::map<std::string, std::filesystem::path> tools = {
      {"node", tree / "bin/node"}, {"npm", tree / "bin/npm"}, {"pnpm", tree / "other/pnpm"}};
  EXPECT_EQ(found->tools, tools);
  EXPECT_TRUE(NodeToolchainProvider().validate(*found, context).problems.empty());

  executable(tree, "bin/node", "#!/bin/sh\nexit 3\n");
  auto silent = NodeToolchainProvider().detect(context);
  ASSERT_TRUE(silent) << "a node that fails to answer is still installed";
  EXPECT_FALSE(silent->version);

  context.environment.erase("PATH");
  EXPECT_FALSE(NodeToolchainProvider().detect(context));
}

TEST(NodeToolchainProvider, WarnsOnlyAboutOldMajors) {
  struct Case {
    std::optional<std::string> version;
    bool warned;
  } cases[] = {{"16.20.2", true}, {"17.9.1", true}, {"18.19.0", false}, {"20.11.1", false}, {"+4.0", true},
               {"abc", false},    {std::nullopt, false}, {"99999999999.1", false}, {"", false}};
  for (const auto& c : cases) {
    ToolchainInstallation inst;
    inst.version = c.version;
    auto r = NodeToolchainProvider().validate(inst, ToolchainContext{});
    EXPECT_TRUE(r.valid);
    ASSERT_EQ(r.problems.size(), c.warned ? 1u : 0u) << c.version.value_or("(none)");
    if (c.warned) {
      EXPECT_EQ(r.problems[0].message, "Node " + *c.version + " is past end of life.");
      EXPECT_EQ(r.problems[0].remedy, "Install a supported Node release (20 or newer).");
      EXPECT_EQ(r.problems[0].severity, Severity::warning);
    }
  }
  EXPECT_EQ(NodeToolchainProvider().capabilities(),
            (std::vector<Capability>{Capability(0), Capability(2), Capability(3), Capability(4), Capability(1)}));
}

}  // namespace
}  // namespace tovran::provider::node

// The workspace state and queries with a registry for any platform and a scripted runner, so the
// Apple branches run here as they would on a Mac.

#include <gtest/gtest.h>
#include <pthread.h>

#include "tovran-toolchain/test_runner.hpp"
#include "tovran-toolchain/test_tree.hpp"
#include "tovran-workspace/control.hpp"
#include "tovran-workspace/queries.hpp"
#include "tovran-workspace/registry.hpp"
#include "tovran-workspace/run_token.hpp"
#include "tovran-workspace/state.hpp"

namespace tovran::workspace {
namespace {

using nlohmann::json;
using toolchain::Platform;
using toolchain::testing::Scripted;
using toolchain::testing::TempTree;
using Strings = std::vector<std::string>;

proc::ExecResult ok(std::string out = "") { return {std::move(out), "", 0, false}; }

json project(const std::string& id, const std::string& root, std::vector<std::pair<std::string, json>> matches) {
  json list = json::array();
  for (auto& [provider, meta] : matches)
    list.push_back({{"provider_id", provider}, {"confidence", 1.0}, {"markers", json::array()}, {"metadata", meta}});
  return {{"id", id}, {"root_path", root}, {"name", id}, {"matches", list}};
}

json android_variant(const std::string& name) {
  return {{"id", "android:app:" + name}, {"name", name}, {"provider_id", "android"}, {"module", ":app"},
          {"build_type", "debug"}, {"runnable", true}, {"metadata", json::object()}};
}

// A fake SDK under a temporary home: an executable adb whose answers the scripted runner gives.
struct FakeSdk {
  TempTree home;
  FakeSdk() {
    home.file("Library/Android/sdk/platform-tools/adb", "");
    std::filesystem::permissions(home / "Library/Android/sdk/platform-tools/adb", std::filesystem::perms::owner_all);
  }
};

TEST(WorkspaceState, ReplacesProjectsClearsVariantAndRefusesBadJson) {
  auto registry = make_registry(Platform::macos);
  Workspace ws;
  ASSERT_EQ(set_projects(ws, *registry, json::array({project("a", "/a", {{"node", json::object()}})})), std::nullopt);
  ASSERT_EQ(set_variant(ws, android_variant("debug")), std::nullopt);
  EXPECT_TRUE(ws.variant);
  EXPECT_EQ(set_projects(ws, *registry, json::object()), "invalid type: expected a sequence");
  EXPECT_EQ(set_projects(ws, *registry, json::array({{{"id", "x"}}})).value_or("").find("missing field"), 0u);
  EXPECT_EQ(ws.projects.size(), 1u) << "a refused list changes nothing";
  EXPECT_TRUE(ws.variant);
  json no_runnable = android_variant("debug");
  no_runnable.erase("runnable");
  EXPECT_EQ(set_variant(ws, no_runnable), "missing field `runnable`");
  EXPECT_TRUE(ws.variant);
  ASSERT_EQ(set_projects(ws, *registry, json::array()), std::nullopt);
  EXPECT_FALSE(ws.variant) << "a new workspace starts without a variant";
}

TEST(WorkspaceQueries, TasksFollowTheSelectedVariant) {
  auto registry = make_registry(Platform::macos);
  Workspace ws;
  TempTree root;
  root.file("package.json", R"({"scripts":{"lint":"eslint ."}})");
  ASSERT_EQ(set_projects(ws, *registry,
                         json::array({project("web", root.root().string(), {{"node", {{"packageManager", "npm"}, {"scripts", {"lint"}}}}}),
                                      project("app", root.root().string(), {{"android", {{"hasGradleWrapper", true}}}})})),
            std::nullopt);
  Scripted s;
  auto c = s.context(Platform::macos);
  auto ids = [&] {
    return tasks(ws, *registry, c, [](const std::vector<toolchain::Task>& list) {
      Strings out;
      for (const auto& t : list) out.push_back(t.provider_id + ":" + (t.args.empty() ? t.command : t.args.back()));
      return out;
    });
  };
  auto plain = ids();
  EXPECT_EQ(std::count_if(plain.begin(), plain.end(), [](const auto& t) { return t.starts_with("android:"); }), 6);
  ASSERT_EQ(set_variant(ws, android_variant("freeDebug")), std::nullopt);
  auto with_variant = ids();
  ASSERT_FALSE(with_variant.empty());
  EXPECT_FALSE(with_variant.front().starts_with("android:")) << "the variant's tasks come after the others";
  EXPECT_EQ(with_variant.back().substr(0, 8), "android:");
  EXPECT_NE(std::find(with_variant.begin(), with_variant.end(), "android:assembleFreeDebug"), with_variant.end());
  json apple = android_variant("x");
  apple["provider_id"] = "apple";
  ASSERT_EQ(set_variant(ws, apple), std::nullopt);
  EXPECT_EQ(ids(), plain) << "an Apple variant leaves the Android tasks alone";

  // A project with no matches never counts as the Android project and gives no variants.
  ASSERT_EQ(set_projects(ws, *registry, json::array({project("bare", "/none", {})})), std::nullopt);
  ASSERT_EQ(set_variant(ws, android_variant("debug")), std::nullopt);
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(variants(ws, c).empty());
}

// Runs `f` on a thread whose stack is as small as a pool's worker may have.
template <class F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  const auto run = [](void* body) -> void* {
    (*static_cast<F*>(body))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(WorkspaceQueries, VariantsOfAWorkspaceWithDeepMetadata) {
  // The module takes metadata 4,096 levels deep; each level copied by recursion costs the thread
  // a few frames.
  json deep = 1;
  for (int i = 0; i < 4000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  TempTree root;
  root.file("build.gradle", "apply plugin: 'com.android.application'");
  json app = project("app", root.root().string(), {{"android", json::object()}});
  app["matches"][0]["metadata"]["deep"] = std::move(deep);
  auto registry = make_registry(Platform::linux);
  Workspace ws;
  ASSERT_EQ(set_projects(ws, *registry, json::array({std::move(app)})), std::nullopt);
  Scripted s;
  const auto c = s.context(Platform::linux);
  Strings names;
  on_small_stack([&] {
    for (const auto& v : variants(ws, c)) names.push_back(v.name);
  });
  EXPECT_EQ(names, (Strings{"debug", "release"}));
}

TEST(WorkspaceQueries, ToolchainsAndDevicesOnAMac) {
  FakeSdk sdk;
  auto registry = make_registry(Platform::macos);
  Workspace ws;
  ASSERT_EQ(set_projects(ws, *registry,
                         json::array({project("f", "/f", {{"flutter", json::object()}, {"android", json::object()}}),
                                      project("i", "/i", {{"apple", {{"container", "I.xcodeproj"}, {"containerKind", "project"}}}}),
                                      project("w", "/w", {{"node", json::object()}})})),
            std::nullopt);
  Scripted s;
  const std::string adb = (sdk.home / "Library/Android/sdk/platform-tools/adb").string();
  s.on(adb + " version", ok("Version 35.0.1-1\n"))
      .on(adb + " devices -l", ok("List of devices attached\nR58 device model:Pixel_8\nZZ offline\n"))
      .on("/usr/bin/xcode-select -p", ok("/Applications/Xcode.app/Contents/Developer\n"))
      .on("/usr/bin/xcodebuild -version", ok("Xcode 16.2\n"))
      .on("/usr/bin/xcrun simctl list devices --json",
          ok(R"({"devices":{"r.iOS-18-2":[{"udid":"U1","name":"iPhone 16","state":"Booted"},{"udid":"U2","name":"iPad","state":"Shutdown"}]}})"))
      .on("/usr/bin/xcodebuild -project /i/I.xcodeproj -list -json", ok(R"({"project":{"schemes":["I"],"configurations":["Debug"]}})"));
  auto c = s.context(Platform::macos);
  c.home = sdk.home.root();
  EXPECT_EQ(wanted(ws, *registry), (Strings{"android", "apple", "node"}));
  auto statuses = toolchains(ws, *registry, c);
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_TRUE(statuses[0].installed);
  EXPECT_EQ(statuses[0].installation->version, "35.0.1");
  EXPECT_EQ(statuses[1].name, "Apple Developer Tools");
  EXPECT_TRUE(statuses[1].installed);

  Strings seen;
  for (const auto& t : devices(ws, *registry, c)) seen.push_back(t.provider_id + ":" + t.id);
  EXPECT_EQ(seen, (Strings{"android:R58", "android:ZZ", "apple:U1", "apple:U2"}));
  seen.clear();
  for (const auto& t : running(*registry, c)) seen.push_back(t.id);
  EXPECT_EQ(seen, (Strings{"R58", "U1"}));
  auto v = variants(ws, c);
  ASSERT_EQ(v.size(), 1u) << "only the best match counts: Flutter gives none, Apple one";
  EXPECT_EQ(v[0].id, "apple:I:Debug");
}

TEST(WorkspaceControl, ToolchainChecksInFront) {
  Scripted none;
  auto c = none.context(Platform::macos);
  c.home = "/nonexistent-home";
  auto registry = make_registry(Platform::macos);
  none.otherwise(proc::ExecResult{});  // nothing can start
  EXPECT_EQ(boot_simulator(*registry, "U1", true, c), "Xcode is not installed.");
  EXPECT_EQ(stop_emulator(*registry, "emulator-5554", c), "The Android SDK is not installed.");
  EXPECT_FALSE(emulator_launch(*registry, "A", c));
  EXPECT_EQ(shutdown_simulator("U1", c), "The simulator could not be shut down.") << "shutdown runs without a toolchain check";
  const auto lines = none.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "/usr/bin/xcrun simctl boot U1"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "/usr/bin/xcrun simctl shutdown U1"), 1);

  // On Linux the Apple toolchain is never detected: booting runs nothing at all.
  Scripted linux_runner;
  auto l = linux_runner.context(Platform::linux);
  l.environment = {{"TOVRAN_APPLE_TOOLS_DIR", "/fake/tools"}};
  auto linux_registry = make_registry(Platform::linux);
  EXPECT_EQ(boot_simulator(*linux_registry, "U1", false, l), "Xcode is not installed.");
  EXPECT_TRUE(linux_runner.calls().empty());
}

TEST(RunToken, CancelReachesTheStepsOfItsRun) {
  run_token::begin();
  auto first = run_token::context({});
  run_token::cancel();
  auto during = run_token::context({});
  EXPECT_TRUE(first.cancel.is_cancelled());
  EXPECT_TRUE(during.cancel.is_cancelled()) << "steps started after a cancel begin cancelled";
  run_token::begin();
  auto second = run_token::context({});
  run_token::begin();
  auto third = run_token::context({});
  run_token::cancel();
  EXPECT_FALSE(second.cancel.is_cancelled()) << "a replaced token is never set";
  EXPECT_TRUE(third.cancel.is_cancelled());
  run_token::begin();
}

}  // namespace
}  // namespace tovran::workspace

#include <gtest/gtest.h>

#include "tovran-provider-android/test_builds.hpp"
#include "tovran-provider-android/variants.hpp"

namespace tovran::provider::android::variants {
namespace {

using namespace tovran::toolchain;
using testing::TempTree;
using Strings = std::vector<std::string>;

TEST(AndroidVariants, TwinsGiveTheSameVariantsPerApplicationModule) {
  TempTree t;
  testing::write_shared_logic(t);
  testing::write_kts_build(t, "kts");
  testing::write_groovy_build(t, "groovy");
  const auto kts = list_variants(t / "kts");
  EXPECT_EQ(kts, list_variants(t / "groovy"));
  Strings names, ids;
  for (const auto& v : kts) {
    names.push_back(v.name);
    ids.push_back(v.id);
  }
  EXPECT_EQ(names, (Strings{":app demoDebug", ":app demoBenchmark", ":app demoRelease", ":app prodDebug", ":app prodBenchmark",
                            ":app prodRelease", ":wear freeDevPlayLooseDebug", ":wear freeDevPlayLooseRelease",
                            ":wear paidDevPlayLooseDebug", ":wear paidDevPlayLooseRelease"}));
  EXPECT_EQ(ids.front(), "android::app:demoDebug");
  const BuildVariant& first = kts.front();
  EXPECT_EQ(first.provider_id, "android");
  EXPECT_EQ(first.module, ":app");
  EXPECT_EQ(first.build_type, "debug");
  EXPECT_EQ(first.flavor, "demo");
  EXPECT_TRUE(first.runnable);
  EXPECT_EQ(first.metadata,
            (Metadata{{"applicationId", "com.shop"}, {"moduleDirectory", "modules/app"}, {"variantName", "demoDebug"}}));
  EXPECT_EQ(kts.back().metadata, (Metadata{{"moduleDirectory", "wear"}, {"variantName", "paidDevPlayLooseRelease"}}));

  const Project project{"id", t / "kts", "Shop", {}};
  Strings args;
  for (const auto& task : variant_tasks(project, kts.back(), "./gradlew")) {
    args.push_back(task.args.at(0));
    EXPECT_EQ(task.cwd, t / "kts");
  }
  EXPECT_EQ(args, (Strings{"assemblePaidDevPlayLooseRelease", "installPaidDevPlayLooseRelease", ":wear:test",
                           ":wear:connectedAndroidTest", "clean"}));
}

TEST(AndroidVariants, NamingFollowsTheNumberOfApplicationModules) {
  TempTree t;
  t.file("build.gradle", "apply plugin: 'com.android.application'\nandroid { defaultConfig { applicationId 'a.b' } }");
  t.file("lib/build.gradle", "apply plugin: 'com.android.library'");
  t.file("other/build.gradle", "apply plugin: 'java'");
  const auto root_only = list_variants(t.root());
  ASSERT_EQ(root_only.size(), 2u);
  EXPECT_EQ(root_only[0].name, "debug");
  EXPECT_EQ(root_only[0].id, "android:::debug");
  EXPECT_FALSE(root_only[0].flavor);
  EXPECT_EQ(root_only[0].metadata.at("moduleDirectory"), "");

  t.file("wear/build.gradle", "apply plugin: 'com.android.application'");
  const auto two = list_variants(t.root());
  Strings names;
  for (const auto& v : two) names.push_back(v.name);
  EXPECT_EQ(names, (Strings{"debug", "release", ":wear debug", ":wear release"}));
  EXPECT_TRUE(list_variants(t / "lib").empty());
  EXPECT_TRUE(list_variants(t / "missing").empty());
}

TEST(AndroidVariants, VariantTasks) {
  Project project{"id", "/p", "p", {}};
  BuildVariant variant;
  variant.name = ":app freeDebug";
  variant.module = ":app";
  variant.metadata["variantName"] = "freeDebug";
  const auto tasks = variant_tasks(project, variant, "./gradlew");
  struct Expected {
    std::string id, name, arg;
    TaskGroup group;
  } expected[] = {
      {"android:gradle:assembleFreeDebug", "Build freeDebug", "assembleFreeDebug", TaskGroup::build},
      {"android:gradle:installFreeDebug", "Install freeDebug", "installFreeDebug", TaskGroup::run},
      {"android:gradle::app:test", "Unit Tests", ":app:test", TaskGroup::test},
      {"android:gradle::app:connectedAndroidTest", "Instrumented Tests", ":app:connectedAndroidTest", TaskGroup::test},
      {"android:gradle:clean", "Clean", "clean", TaskGroup::clean},
  };
  ASSERT_EQ(tasks.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(tasks[i].id, expected[i].id);
    EXPECT_EQ(tasks[i].name, expected[i].name);
    EXPECT_EQ(tasks[i].args, Strings{expected[i].arg});
    EXPECT_EQ(tasks[i].group, expected[i].group);
    EXPECT_EQ(tasks[i].description, "./gradlew " + expected[i].arg);
    EXPECT_EQ(tasks[i].cwd, "/p");
    EXPECT_EQ(tasks[i].command, "./gradlew");
    EXPECT_EQ(tasks[i].provider_id, "android");
    EXPECT_EQ(tasks[i].problem_matchers, Strings{"tovran.gradle"});
    EXPECT_TRUE(tasks[i].from_project_content);
    EXPECT_TRUE(tasks[i].env.empty());
  }
  // Without a module, and with a variant name that is not text, the plain forms are used.
  for (std::optional<std::string> module : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(":")}) {
    BuildVariant plain;
    plain.name = "release";
    plain.module = module;
    plain.metadata["variantName"] = 3;
    const auto t2 = variant_tasks(project, plain, "./gradlew");
    EXPECT_EQ(t2[0].args, Strings{"assembleRelease"});
    EXPECT_EQ(t2[2].args, Strings{"test"});
    EXPECT_EQ(t2[3].args, Strings{"connectedAndroidTest"});
  }
}

TEST(AndroidTaskProvider, FixedWrapperTasks) {
  auto project = [](std::vector<ProjectMatch> matches) { return Project{"id", "/p", "p", std::move(matches)}; };
  auto android = [](Json wrapper) {
    auto m = ProjectMatch::make("android", 1.0f);
    if (!wrapper.is_null()) m.with_meta("hasGradleWrapper", wrapper);
    return m;
  };
  ToolchainContext mac;
  mac.platform = Platform::macos;
  ToolchainContext windows;
  windows.platform = Platform::windows;
  const AndroidTaskProvider provider;
  const auto tasks = provider.tasks(project({ProjectMatch::make("node", 1.0f), android(true)}), mac);
  Strings args, names;
  for (const auto& t : tasks) {
    args.push_back(t.args.at(0));
    names.push_back(t.name);
  }
  EXPECT_EQ(args, (Strings{"assembleDebug", "assembleRelease", "installDebug", "test", "connectedAndroidTest", "clean"}));
  EXPECT_EQ(names, (Strings{"Build Debug", "Build Release", "Install Debug", "Unit Tests", "Instrumented Tests", "Clean"}));
  EXPECT_EQ(tasks[2].group, TaskGroup::run);
  EXPECT_EQ(tasks[0].command, "./gradlew");
  const auto win = provider.tasks(project({android(true)}), windows);
  EXPECT_EQ(win[0].command, "gradlew.bat");
  EXPECT_EQ(win[0].description, "gradlew.bat assembleDebug");
  // Only the first Android match counts, and only a JSON true.
  for (const Json& wrapper : {Json(false), Json("true"), Json(1), Json()})
    EXPECT_TRUE(provider.tasks(project({android(wrapper), android(true)}), mac).empty()) << wrapper.dump();
  EXPECT_TRUE(provider.tasks(project({ProjectMatch::make("node", 1.0f)}), mac).empty());
  EXPECT_EQ(provider.id(), "android");
}

}  // namespace
}  // namespace tovran::provider::android::variants

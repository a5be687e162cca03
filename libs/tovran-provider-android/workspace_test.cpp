#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tovran-provider-android/files.hpp"
#include "tovran-provider-android/test_builds.hpp"
#include "tovran-provider-android/workspace.hpp"

namespace tovran::provider::android::workspace {
namespace {

using testing::TempTree;
using gradle::GradleFlavor;
using Strings = std::vector<std::string>;

TEST(GradleWorkspace, GroovyAndKotlinTwinsReadTheSame) {
  TempTree t;
  testing::write_shared_logic(t);
  testing::write_kts_build(t, "kts");
  testing::write_groovy_build(t, "groovy");
  for (const char* build : {"kts", "groovy"}) {
    SCOPED_TRACE(build);
    const auto ws = GradleWorkspace::scan(t / build);
    EXPECT_EQ(ws.modules, (Strings{":app", ":lib", ":wear", ":feature:home"}));
    EXPECT_EQ(ws.project_dirs, (std::map<std::string, std::string>{{":app", "modules/app"}}));
    EXPECT_EQ(ws.plugin_aliases.at("acme.app"), "acme.android.application");
    Strings conventions;
    for (const auto& [id, info] : ws.conventions) conventions.push_back(id);
    EXPECT_EQ(conventions, (Strings{"acme.android.application", "acme.android.library", "acme.wear"}));

    const auto app = ws.module_info(":app");
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->is_application);
    EXPECT_EQ(app->build_types, (Strings{"debug", "benchmark", "release"}));
    EXPECT_EQ(app->flavors, (std::vector<GradleFlavor>{{"demo", "contentType"}, {"prod", "contentType"}}));
    EXPECT_EQ(app->application_id, "com.shop");
    EXPECT_EQ(app->plugins, (Strings{"acme.app"}));

    const auto lib = ws.module_info(":lib");
    ASSERT_TRUE(lib);
    EXPECT_TRUE(lib->is_library);
    EXPECT_FALSE(lib->is_application);
    EXPECT_EQ(lib->build_types, (Strings{"debug", "staging", "release"}));

    const auto wear = ws.module_info(":wear");
    ASSERT_TRUE(wear);
    EXPECT_TRUE(wear->is_application);
    EXPECT_EQ(wear->flavor_dimensions, (Strings{"tier", "env"}));
    EXPECT_EQ(wear->flavors, (std::vector<GradleFlavor>{{"play", "store"}, {"loose", std::nullopt}, {"free", "tier"},
                                                         {"paid", "tier"}, {"dev", "env"}}));
    EXPECT_FALSE(ws.module_info(":feature:home"));
    EXPECT_FALSE(ws.module_info(":missing"));
  }
  EXPECT_EQ(GradleWorkspace::scan(t / "kts").module_info(":wear"), GradleWorkspace::scan(t / "groovy").module_info(":wear"));
  EXPECT_EQ(GradleWorkspace::scan(t / "kts").module_info(":app"), GradleWorkspace::scan(t / "groovy").module_info(":app"));
}

TEST(GradleWorkspace, ModulesWithoutSettingsAndScriptPrecedence) {
  TempTree t;
  t.dir("app").dir("lib").dir(".idea").dir("build").dir("node_modules").file("notes.txt");
  t.link("linked", t / "app");
  t.file("build.gradle", "android { buildTypes { groovy { } } }");
  t.file("build.gradle.kts", "android { buildTypes { kts { } } }");
  const auto ws = GradleWorkspace::scan(t.root());
  EXPECT_EQ(ws.modules, (Strings{":", ":app", ":lib"}));
  EXPECT_EQ(ws.module_info(":")->build_types, (Strings{"debug", "kts", "release"}));

  t.file("settings.gradle", "include ':app'");
  t.file("settings.gradle.kts", "include(\":lib\")");
  EXPECT_EQ(GradleWorkspace::scan(t.root()).modules, (Strings{":lib"}));

  // A root that cannot be listed and has no settings script is the root project alone.
  EXPECT_EQ(GradleWorkspace::scan(t / "missing").modules, (Strings{":"}));
}

TEST(GradleWorkspace, AppliedScriptChains) {
  TempTree t;
  // A chain module -> a -> b -> c -> d: three levels below the module are read, d is not.
  t.file("m/build.gradle", "apply from: 'a.gradle'");
  t.file("m/a.gradle", "apply from: \"$rootDir/s/b.gradle\"\nandroid { productFlavors { fa { } } }");
  t.file("s/b.gradle", "apply from: 'c.gradle'\nandroid { productFlavors { fb { } } }");
  t.file("s/c.gradle", "apply from: 'd.gradle'\nandroid { productFlavors { fc { } } }");
  t.file("s/d.gradle", "android { productFlavors { fd { } } }");
  // A script that applies itself is read once; a missing one counts towards the twelve.
  t.file("self/build.gradle", "apply from: 'loop.gradle'\napply from: 'gone.gradle'");
  t.file("self/loop.gradle", "apply from: 'loop.gradle'\napply from: './loop.gradle'\nandroid { productFlavors { once { } } }");
  // Fourteen scripts applied from one module: only twelve files are visited.
  std::string many;
  for (int i = 0; i < 14; ++i) {
    many += "apply from: 'f" + std::to_string(i) + ".gradle'\n";
    t.file("wide/f" + std::to_string(i) + ".gradle", "android { productFlavors { f" + std::to_string(i) + " { } } }");
  }
  t.file("wide/build.gradle", many);
  t.file("settings.gradle", "include ':m', ':self', ':wide'");
  const auto ws = GradleWorkspace::scan(t.root());
  auto flavors = [&](const char* module) {
    Strings out;
    const auto info = ws.module_info(module);
    for (const auto& f : info->flavors) out.push_back(f.name);
    return out;
  };
  EXPECT_EQ(flavors(":m"), (Strings{"fa", "fb", "fc"}));
  EXPECT_EQ(flavors(":self"), (Strings{"once"}));
  EXPECT_EQ(flavors(":wide").size(), 12u);
  EXPECT_EQ(flavors(":wide").back(), "f11");
}

TEST(GradleWorkspace, CatalogAliasesAndKeysReadExactly) {
  const std::string registration =
      "gradlePlugin { plugins {\n  register(\"app\") { id = libs.plugins.acme.shop.app.get().pluginId; "
      "implementationClass = \"AppPlugin\" }\n} }\n";
  const std::string app_plugin = "class AppPlugin { fun apply() { pluginManager.apply(\"com.android.application\")\n"
                                 "buildTypes { create(\"benchmark\") { } } } }\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    bool application, library;
    Strings build_types;
    std::optional<std::string> application_id;
  } cases[] = {
      {"an alias of Android's plugin under a key of its own",
       {{"gradle/libs.versions.toml", "[plugins]\nandroid-app = { id = \"com.android.application\" }\n"},
        {"m/build.gradle.kts", "plugins { alias(libs.plugins.android.app) }\n"}},
       true, false, {"debug", "release"}, std::nullopt},
      {"separators mixed in the entry key",
       {{"gradle/libs.versions.toml", "[plugins]\n\"droid_lib.x-y\" = { id = \"com.android.library\" }\n"},
        {"m/build.gradle", "plugins { alias(libs.plugins.droid.lib.x.y) }\n"}},
       false, true, {"debug", "release"}, std::nullopt},
      {"declared but not applied",
       {{"gradle/libs.versions.toml", "[plugins]\nandroid-app = { id = \"com.android.application\" }\n"},
        {"m/build.gradle.kts", "plugins { alias(libs.plugins.android.app) apply false }\n"}},
       false, false, {"debug", "release"}, std::nullopt},
      {"a one-line registration through the catalog",
       {{"gradle/libs.versions.toml", "[plugins]\nacme-shop_app = { id = \"acme.shop\" }\n"},
        {"build-logic/build.gradle.kts", registration},
        {"build-logic/src/AppPlugin.kt", app_plugin},
        {"m/build.gradle.kts", "plugins { alias(libs.plugins.acme.shop.app) }\n"}},
       true, false, {"debug", "benchmark", "release"}, std::nullopt},
      {"a registration whose id is on the line after its key",
       {{"build-logic/build.gradle.kts", "gradlePlugin { plugins {\n  register(\"app\") {\n    id =\n      \"acme.android.application\"\n"
                                         "    implementationClass =\n      \"AppPlugin\"\n  }\n} }\n"},
        {"build-logic/src/AppPlugin.kt", app_plugin},
        {"m/build.gradle.kts", "plugins { id(\"acme.android.application\") }\n"}},
       true, false, {"debug", "benchmark", "release"}, std::nullopt},
      {"an application id on the line after its key in Kotlin",
       {{"m/build.gradle.kts", "plugins {\n id(\"com.android.application\")\n}\nandroid { defaultConfig {\n applicationId =\n   \"com.a\"\n } }\n"}},
       true, false, {"debug", "release"}, "com.a"},
      {"an application id on the line after its key in Groovy",
       {{"m/build.gradle", "plugins { id 'com.android.application' }\nandroid { defaultConfig {\n applicationId \\\n   'com.a'\n } }\n"}},
       true, false, {"debug", "release"}, "com.a"},
      {"an id key alone on its line takes nothing from the next statement",
       {{"m/build.gradle", "plugins { id 'com.android.application' }\nandroid { defaultConfig {\n applicationId\n versionName \"1.0\"\n } }\n"}},
       true, false, {"debug", "release"}, std::nullopt},
      {"the suffix before the id",
       {{"m/build.gradle", "plugins { id 'com.android.application' }\nandroid { buildTypes { debug {\n"
                           "  applicationIdSuffix = \".debug\"\n} }\ndefaultConfig { applicationId \"com.shop\" } }\n"}},
       true, false, {"debug", "release"}, "com.shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree t;
    t.file("settings.gradle", "include ':m'");
    for (const auto& [path, text] : c.files) t.file(path, text);
    const auto ws = GradleWorkspace::scan(t.root());
    const auto info = ws.module_info(":m");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->is_application, c.application);
    EXPECT_EQ(info->is_library, c.library);
    EXPECT_EQ(info->build_types, c.build_types);
    EXPECT_EQ(info->application_id, c.application_id);
  }
}

TEST(GradleWorkspace, ConventionSourcesAndHelpers) {
  EXPECT_EQ(declared_functions("fun Project.configureFlavors(x) {}\nfun a.b.() {}\nfun x()\nfun x()\nfunny fun _y()\n// fun hidden()"),
            (Strings{"configureFlavors", "x", "_y"}));
  std::map<std::string, gradle::GradleModuleInfo> helpers{
      {"configureFlavors", gradle::GradleModuleInfo{{}, {}, {{"demo", std::nullopt}}, {}, std::nullopt, false, false}}};
  EXPECT_EQ(with_called_helpers("configureFlavors(this)", helpers).flavors.size(), 1u);
  EXPECT_EQ(with_called_helpers("reconfigureFlavors(this)", helpers).flavors.size(), 0u);
  EXPECT_EQ(with_called_helpers("fun configureFlavors() {}\nconfigureFlavors(this)", helpers).flavors.size(), 0u);

  TempTree t;
  t.file("b/x.gradle").file("b/.gradle").file("b/gradle").file("b/y.gradle.kts").file("b/Z.kt").file("b/readme.md");
  t.file("b/build/gen.kt").file("b/.hidden/h.kt").file("b/node_modules/n.kt").file("b/sub/deep/s.kt").file("b/a/a.kt");
  std::size_t budget = 400;
  const auto files = gradle_sources(t / "b", 0, budget);
  Strings names;
  for (const auto& f : files) names.push_back(f.lexically_relative(t / "b").string());
  EXPECT_EQ(names, (Strings{".gradle", "Z.kt", "x.gradle", "y.gradle.kts", "a/a.kt", "sub/deep/s.kt"}));
  EXPECT_EQ(budget, 394u);
  budget = 2;
  EXPECT_EQ(gradle_sources(t / "b", 0, budget).size(), 2u);
  EXPECT_EQ(budget, 0u);
  budget = 10;
  EXPECT_TRUE(gradle_sources(t / "b", 15, budget).empty());
}

TEST(GradleWorkspace, HostileTreesEndWithTheOrdinaryResult) {
  TempTree t;
  t.file("settings.gradle", "include ':fifo', ':zero', ':wide'");
  ASSERT_EQ(::mkfifo((t / "settings.gradle.kts").c_str(), 0600), 0);  // read as absent: settings.gradle holds
  t.dir("fifo");
  ASSERT_EQ(::mkfifo((t / "fifo/build.gradle.kts").c_str(), 0600), 0);
  t.file("fifo/build.gradle", "android { buildTypes { groovy { } } }");
  t.link("zero/build.gradle.kts", "/dev/zero");
  t.link("zero/applied.gradle", "/dev/zero");
  t.file("zero/build.gradle", "apply from: 'applied.gradle'\nplugins { id 'com.android.application' }");
  // A link back to an ancestor under build-logic is not followed.
  t.file("build-logic/src/acme.loop.gradle.kts", "android { buildTypes { loop { } } }");
  t.link("build-logic/src/again", t / "build-logic");
  ASSERT_EQ(::mkfifo((t / "build-logic/src/fifo.gradle.kts").c_str(), 0600), 0);
  // Ten dimensions of twelve flavors each: far more combinations than memory holds.
  std::string wide = "plugins { id 'com.android.application' }\nandroid {\n productFlavors {\n";
  for (int d = 0; d < 10; ++d)
    for (int f = 0; f < 12; ++f) wide += "  d" + std::to_string(d) + "f" + std::to_string(f) + " { dimension 'd" + std::to_string(d) + "' }\n";
  t.file("wide/build.gradle", wide + " }\n}\n");

  const auto ws = GradleWorkspace::scan(t.root());
  EXPECT_EQ(ws.modules, (Strings{":fifo", ":zero", ":wide"}));
  EXPECT_EQ(ws.conventions.size(), 1u);
  EXPECT_EQ(ws.module_info(":fifo")->build_types, (Strings{"debug", "groovy", "release"}));
  EXPECT_TRUE(ws.module_info(":zero")->is_application);
  EXPECT_EQ(gradle::gradle_variants(*ws.module_info(":wide")).size(), gradle::MAX_VARIANTS);
}

TEST(GradleFiles, BoundedReaderAndPathComponents) {
  TempTree t;
  t.file("ok", "text").file("bad", "\xff\xfe");
  t.file("big", std::string(MAX_BUILD_FILE_BYTES + 1, 'a'));
  t.file("cap", std::string(MAX_BUILD_FILE_BYTES, 'a'));
  EXPECT_EQ(read_build_file(t / "ok"), "text");
  EXPECT_FALSE(read_build_file(t / "bad"));
  EXPECT_FALSE(read_build_file(t / "big"));
  EXPECT_EQ(read_build_file(t / "cap")->size(), MAX_BUILD_FILE_BYTES);
  EXPECT_FALSE(read_build_file(t.root()));
  EXPECT_FALSE(read_build_file(t / "missing"));

  EXPECT_TRUE(same_components("/r/", "/r"));
  EXPECT_TRUE(same_components("/r/./a//b", "/r/a/b/"));
  EXPECT_FALSE(same_components("/r/a/../b", "/r/b"));
  EXPECT_FALSE(same_components("r", "/r"));
  EXPECT_EQ(join_path("/r", "").native(), "/r");
  EXPECT_EQ(join_path("/r", "./a/./b").native(), "/r/a/b");
  EXPECT_EQ(join_path("/r", "../shared").native(), "/r/../shared");
  EXPECT_EQ(join_path("/r", "/abs").native(), "/abs");
}

}  // namespace
}  // namespace tovran::provider::android::workspace

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tovran-provider-android/needs.hpp"
#include "tovran-provider-android/test_builds.hpp"

namespace tovran::provider::android::setup {
void PrintTo(const ProjectNeeds& n, std::ostream* os) {
  auto set = [&](const std::set<std::string>& s) {
    *os << "{";
    for (const auto& v : s) *os << v << " ";
    *os << "}";
  };
  set(n.compile_sdks);
  set(n.build_tools);
  set(n.ndk);
  *os << " unread " << n.unread_compile_sdks;
}

namespace {

using testing::TempTree;
using Set = std::set<std::string>;

TEST(AndroidNeeds, ValuesAndReferences) {
  KnownValues known;
  known.add_catalog("[versions]\napp-compile-sdk = \"35\"\nndk = '27.0.1'\n[libraries]\ntarget-sdk = \"99\"\n");
  known.add_assignments("android.compileSdk=34\next.compileSdkVersion = 33\nval minSdk: Int = 24\nset(\"tools\", \"34.0.0\")\n"
                        "extra[\"quotedKey\"] = 31\nflutter.compileSdkVersion\n");
  EXPECT_EQ(known.get("compile-sdk"), "34");
  EXPECT_EQ(known.get("targetSdk"), std::nullopt);
  EXPECT_EQ(known.get("quotedKey"), "31");

  struct Case {
    std::string script;
    Set sdks;
    std::uint32_t unread;
    Set tools = {};
    Set ndk = {};
  } cases[] = {
      {"compileSdk = 34\ncompileSdk 34\ncompileSdkVersion(33)\nsetCompileSdkVersion('android-32')", {"32", "33", "34"}, 0},
      {"compileSdk = libs.versions.appCompileSdk.get().toInt()", {"35"}, 0},
      {"compileSdk = libs.versions.missing.get().toInt()", {}, 1},
      {"compileSdk = providers.gradleProperty(\"android.compileSdk\").get().toInt()", {"34"}, 0},
      {"compileSdk = rootProject.ext.compileSdkVersion", {"33"}, 0},
      {"compileSdk = flutter.compileSdkVersion2", {}, 1},
      {"compileSdk = \"34.0\"\ncompileSdk = 36.1\ncompileSdk = android-S\ncompileSdk = 34.0.1", {"34", "36.1"}, 2},
      {"compileSdk {\n  version = release(36) {\n    minorApiLevel = 1\n  }\n}", {"36.1"}, 0},
      {"compileSdk {\n  version = release(35)\n}", {"35"}, 0},
      {"compileSdk {\n  version = preview(\"Baklava\")\n}", {}, 1},
      {"compileSdk { version = release(36)", {}, 1},
      {"android.compileSdk = 34\nmy_compileSdk = 30\ncompileSdk\n", {}, 0},
      // The value on the next line, after "=" or a Groovy continuation; a key alone on its line
      // ends there, and the next statement is not its value.
      {"compileSdk = // later\n 34", {"34"}, 0},
      {"android {\n  compileSdk =\n    libs.versions.appCompileSdk.get().toInt()\n}", {"35"}, 0},
      {"compileSdk =\r\n  33\r\n", {"33"}, 0},
      {"compileSdk \\\n  32\ncompileSdkVersion = \\\n 31", {"31", "32"}, 0},
      {"compileSdk =\n  libs.versions.missing.get().toInt()", {}, 1},
      {"compileSdk\n  34\n", {}, 0},
      // An "=" left without a value (a script in the middle of an edit): the next statement is
      // neither its value nor counted unread, as an "=" at the end of the script is not.
      {"compileSdk =\next.compileSdkVersion = 33\ncompileSdk =\n  android.compileSdk= 34", {}, 0},
      {"android {\n  compileSdk =\r\n}\ncompileSdk =\n  defaultConfig {\n  }\ncompileSdk =", {}, 0},
      // A Groovy command call ("name value") and a "+=" are statements of their own too.
      {"compileSdk =\n  minSdkVersion libs.versions.appCompileSdk.get().toInteger()", {}, 0},
      {"compileSdk =\n  targetSdkVersion 34\ncompileSdk =\n\tbuildToolsVersion \"34.0.0\"", {}, 0, {"34.0.0"}},
      {"compileSdk =\n  extra.compileSdkVersion += 1\ncompileSdk =\nflavorDimensions -= \"x\"", {}, 0},
      // So is the command written with parentheses, when the call is all its line holds; a call
      // that goes on, has a receiver or takes nothing is a value.
      {"compileSdk =\n  minSdk(24)\ncompileSdk =\n  minSdk (libs.versions.app-compile-sdk.get()) }\n"
       "compileSdkVersion =\n  setCompileSdkVersion('android-32');",
       {"32"}, 0},
      {"compileSdk =\n  property(\"quotedKey\").toInteger()\ncompileSdk =\n  Integer.parseInt(quotedKey)\ncompileSdk =\n  quotedKey()", {"31"}, 0},
      // A value that goes on past a word (an infix "as") is still the value.
      {"compileSdk =\n  rootProject.ext.compileSdkVersion as int", {"33"}, 0},
      // So is a value that starts with a keyword: it is counted unread, not taken for a statement.
      {"compileSdk =\n  new Integer(34)\ncompileSdk =\n  when {\n    flavor -> 34\n    else -> 33\n  }\ncompileSdk =\n  try {\n    34\n  } catch (e: Exception) { 33 }",
       {}, 3},
      {"buildToolsVersion \"34.0.0\"\nndkVersion = libs.versions.ndk.get()\nbuildToolsVersion = unknown", {}, 0, {"34.0.0"}, {"27.0.1"}},
      {"buildToolsVersion = set.tools", {}, 0, {"34.0.0"}},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    ProjectNeeds needs;
    read_needs(c.script, known, needs);
    EXPECT_EQ(needs.compile_sdks, c.sdks) << c.script;
    EXPECT_EQ(needs.unread_compile_sdks, c.unread) << c.script;
    EXPECT_EQ(needs.build_tools, c.tools) << c.script;
    EXPECT_EQ(needs.ndk, c.ndk) << c.script;
  }
}

TEST(AndroidNeeds, SmallReaders) {
  EXPECT_EQ(api_level("34"), "34");
  EXPECT_EQ(api_level("'android-34'"), "34");
  EXPECT_EQ(api_level("34."), std::nullopt);
  EXPECT_EQ(api_level("android-"), std::nullopt);
  EXPECT_EQ(package_version("\"27.0.12077973\""), "27.0.12077973");
  EXPECT_EQ(package_version("rc-1"), std::nullopt);
  EXPECT_EQ(unquote(" '\"x\"' "), "x");
  EXPECT_EQ(unquote("\"\""), "");
  EXPECT_EQ(normalize("Compile_SDK-x.1"), "compilesdkx1");
  EXPECT_EQ(assigned(" = (1 + (2)) + 3"), "1 + (2)");
  EXPECT_EQ(assigned(" (open"), "open");
  EXPECT_EQ(assigned(" = 34 } other"), "34");
  EXPECT_EQ(assigned(" =\n34"), "34");
  EXPECT_EQ(assigned(" \\\n 34 }"), "34");
  EXPECT_EQ(assigned("\n34"), std::nullopt);
  EXPECT_EQ(assigned(" {"), std::nullopt);
  EXPECT_EQ(assigned(" ="), std::nullopt);
  const std::string text = "compileSdk x.compileSdk compileSdkX compileSdk";
  const auto tails = statements(text, "compileSdk");
  ASSERT_EQ(tails.size(), 2u);
  EXPECT_EQ(tails[0].data(), text.data() + 10);  // views into the text, never copies
  EXPECT_TRUE(tails[1].empty());
}

TEST(AndroidNeeds, TwinBuildsAndConventionSources) {
  TempTree t;
  testing::write_shared_logic(t);
  testing::write_kts_build(t, "kts");
  testing::write_groovy_build(t, "groovy");
  const ProjectNeeds expected{{"34", "35"}, {}, {}, 0};
  EXPECT_EQ(project_needs(t / "kts"), expected);
  EXPECT_EQ(project_needs(t / "groovy"), expected);

  TempTree c;
  c.file("build.gradle", "ext {\n  compileSdkVersion = 33\n}\nandroid { compileSdk rootProject.ext.compileSdkVersion }");
  c.file("gradle.properties", "android.ndkVersion=26.1.10909125\n");
  c.file("app/build.gradle", "android { ndkVersion = project.ndkVersion }");
  c.file("build-logic/convention/src/main/kotlin/a/b/c/Config.kt", "compileSdk = 36");
  c.file("build-logic/convention/build/generated/Gen.kt", "compileSdk = 20");
  c.file("buildSrc/.gradle/x.gradle", "compileSdk = 21");
  c.file("gradle/extra.gradle", "buildToolsVersion '35.0.0'");
  EXPECT_EQ(project_needs(c.root()), (ProjectNeeds{{"33", "36"}, {"35.0.0"}, {"26.1.10909125"}, 0}));
}

TEST(AndroidNeeds, HostileTrees) {
  TempTree t;
  t.file("build.gradle", "android { compileSdk 34 }");
  t.link("gradle.properties", "/dev/zero");
  ASSERT_EQ(::mkfifo((t / "build.gradle.kts").c_str(), 0600), 0);
  t.dir("app");
  t.link("app/build.gradle.kts", "/dev/zero");
  t.file("build-logic/src/Config.kt", "compileSdk = 35");
  t.link("build-logic/src/loop", t / "build-logic");
  ASSERT_EQ(::mkfifo((t / "build-logic/src/fifo.kt").c_str(), 0600), 0);
  EXPECT_EQ(project_needs(t.root()), (ProjectNeeds{{"34", "35"}, {}, {}, 0}));

  std::vector<std::filesystem::path> files;
  script_files(t / "build-logic", 0, files);
  EXPECT_EQ(files.size(), 2u);  // Config.kt and the FIFO's name; the link to a folder is not walked
}

}  // namespace
}  // namespace tovran::provider::android::setup

namespace tovran::provider::android::setup {
namespace {

TEST(AndroidNeeds, CrowdedScriptsEnd) {
  std::string parens, blocks;
  while (parens.size() < (1 << 20)) parens += "compileSdk (";
  while (blocks.size() < (1 << 20)) blocks += "compileSdk { release(";
  ProjectNeeds a, b;
  read_needs(parens, KnownValues(), a);
  read_needs(blocks, KnownValues(), b);
  EXPECT_TRUE(a.compile_sdks.empty());
  EXPECT_GT(a.unread_compile_sdks, 0u);
  EXPECT_TRUE(b.compile_sdks.empty());
}

}  // namespace
}  // namespace tovran::provider::android::setup

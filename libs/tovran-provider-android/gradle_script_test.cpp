#include <gtest/gtest.h>

#include "tovran-provider-android/gradle.hpp"

namespace tovran::provider::android::gradle {
namespace {

using Strings = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(GradleReader, CommentRemoval) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"id(\"x\") // y\nnext", "id(\"x\") \nnext"},
      {"id(\"x\") // y", "id(\"x\") "},
      {"a/* c */b", "ab"},
      {"a/*/ still comment */b", "ab"},
      {"\"a//b\" // c", "\"a//b\" "},
      {"\"a // b\"", "\"a // b\""},
      {"keep /* never closed\nx", "keep "},
      {"'it''s' // c", "'it''s' "},
      {"\"é//ü\" /* x */", "\"é//ü\" "},
      // A backslash escapes the quote, so the comment marker stays inside the string.
      {"\"a\\\" // b\" // c", "\"a\\\" // b\" "},
      // A backslash as the very last byte of an open string.
      {"\"abc\\", "\"abc\\"},
      // A multi-byte character after a backslash is copied whole.
      {"\"\\é\" // x", "\"\\é\" "},
      {"\"unclosed // not a comment", "\"unclosed // not a comment"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_gradle_comments(c.in), c.out) << c.in;
}

TEST(GradleReader, BlockSpans) {
  struct Case {
    std::string text;
    std::optional<std::string> body;
  } cases[] = {
      {"androidComponents { }", std::nullopt},
      {"myandroid { }", std::nullopt},
      {"x.android { }", std::nullopt},
      {"$android { }", std::nullopt},
      {"android { a }", " a "},
      {"android{b}", "b"},
      {"android\n\t(x) \n{c}", "c"},
      {"android(x { }", std::nullopt},
      {"android { never closed", std::nullopt},
      {"android { \"}\" { } }", " \"}\" { } "},
      {"android { '{' }", " '{' "},
      {"android { \"\\\"}\" }", " \"\\\"}\" "},
      {"android { unclosed android { inner }", " inner "},
      {"android", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto span = block_span(c.text, "android");
    ASSERT_EQ(span.has_value(), c.body.has_value()) << c.text;
    if (span) {
      EXPECT_EQ(c.text.substr(span->first + 1, span->second - span->first - 1), *c.body) << c.text;
    }
  }
  EXPECT_EQ(block_span("android { }", ""), std::nullopt);
  EXPECT_EQ(gradle_blocks_named("android { android { x } } android { y }", "android"),
            (Strings{" android { x } ", " y "}));
}

TEST(GradleReader, ChildBlocks) {
  struct Case {
    std::string body;
    std::vector<GradleBlock> blocks;
  } cases[] = {
      {"debug { } staging { } create(\"qa\") { } register(\"perf\")",
       {{"debug", " "}, {"staging", " "}, {"qa", " "}, {"perf", ""}}},
      {"release { a } release { b }", {{"release", " a "}}},
      {"all { }", {}},
      {"getByName(\"release\").apply { }", {}},
      {"create(\"9x\")", {}},
      {"create(\"9x\") { }", {}},
      {"getByName('release') {\n minify = true\n}\nnamed(\"debug\") { x { y } }",
       {{"release", "\n minify = true\n"}, {"debug", " x { y } "}}},
      {"maybeCreate(\"demo\").apply { x }", {}},
      {"maybeCreate(\"demo\")\nregister('staging'); create(\"demo\")", {{"demo", ""}, {"staging", ""}}},
      {"create(\"\") ; create(\"a-b\") ; create(\"ok\")", {{"ok", ""}}},
      {"recreate(\"x\")", {}},
      {"\"{\" debug { }", {{"debug", " "}}},
      {"free { dimension 'tier' }\nfree { other }", {{"free", " dimension 'tier' "}}},
      {"debug {", {}},
      {"unbalanced } debug { }", {{"debug", " "}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gradle_blocks(c.body), c.blocks) << c.body;
}

TEST(GradleReader, ValuesAndArguments) {
  EXPECT_EQ(quoted_values("\"a\n\"b\""), (Strings{"b"}));
  EXPECT_EQ(quoted_values("listOf(\"\", \"a\")"), (Strings{"a"}));
  EXPECT_EQ(quoted_values("id 'x' version \"1.0\""), (Strings{"x", "1.0"}));
  EXPECT_EQ(quoted_values("\"a\\\"b\""), (Strings{"a\\"}));
  EXPECT_EQ(quoted_values("\"open"), Strings{});
  EXPECT_EQ(quoted_values(""), Strings{});

  struct After {
    std::string text, key;
    std::optional<std::string> value;
  } afters[] = {
      {"applicationId \"com.x\"", "applicationId", "com.x"},
      {"applicationId = 'com.x'", "applicationId", "com.x"},
      {"namespace = \"com.x\" // x", "namespace", "com.x"},
      {"applicationIdSuffix = \".debug\"\napplicationId = \"com.x\"", "applicationId", "com.x"},
      {"applicationId(\"com.x\")", "applicationId", "com.x"},
      {"applicationId\t\"com.x\"", "applicationId", "com.x"},
      {"id = libs.plugins.acme.app.get().pluginId; implementationClass = \"AppPlugin\"", "id", std::nullopt},
      {"id = x; id = \"y\"", "id", "y"},
      {"applicationId = flavor.id\n  .plus(\"x\")", "applicationId", std::nullopt},
      {"myapplicationId \"no\"\napplicationId var\napplicationId \"yes\"", "applicationId", "yes"},
      {"applicationId", "applicationId", std::nullopt},
      {"x", "", std::nullopt},
      // The value on the next line, after "=" or a Groovy line continuation.
      {"applicationId =\n    \"com.a\"", "applicationId", "com.a"},
      {"applicationId =\r\n\r\n  \"com.a\"", "applicationId", "com.a"},
      {"applicationId \\\n  \"com.a\"", "applicationId", "com.a"},
      {"applicationId \\ \r\n\t'com.a'", "applicationId", "com.a"},
      {"applicationId = \\\n\"com.a\"", "applicationId", "com.a"},
      {"id =\n  \"acme.android.application\"\nimplementationClass = \"AppPlugin\"", "id", "acme.android.application"},
      // A key alone on its line ends there: the next line is another statement.
      {"applicationId\nversionName \"1.0\"", "applicationId", std::nullopt},
      {"applicationId\n\"com.a\"", "applicationId", std::nullopt},
      {"applicationId \\ x\n\"com.a\"", "applicationId", std::nullopt},
      {"applicationId \\\n\nversionName \"1.0\"", "applicationId", std::nullopt},
      {"applicationId =\n  versionName; x = \"1.0\"", "applicationId", std::nullopt},
      // Nor is a next line that is a statement of its own, after an "=" left without a value.
      {"applicationId =\nversionName = \"1.0\"", "applicationId", std::nullopt},
      {"applicationId =\r\n  }\r\nnamespace = \"com.n\"", "applicationId", std::nullopt},
      {"applicationId =\nversionName \"1.0\"", "applicationId", std::nullopt},
      {"applicationId =\n  resValue 'string', 'app', \"A\"", "applicationId", std::nullopt},
      {"applicationId =\n  flavorDimensions += \"tier\"", "applicationId", std::nullopt},
      {"applicationId =", "applicationId", std::nullopt},
      {"applicationId \\", "applicationId", std::nullopt},
  };
  for (const auto& c : afters) EXPECT_EQ(quoted_after(c.text, c.key), c.value) << c.text;

  EXPECT_EQ(identifier_values("+= FlavorDimension.contentType.name"), (Strings{"name"}));
  EXPECT_EQ(identifier_values("dimension = Dims.TIER"), (Strings{"dimension", "TIER"}));
  EXPECT_EQ(identifier_values("listOf(Dims.A, Dims.B)"), (Strings{"A", "B"}));
  EXPECT_EQ(identifier_values("addAll(listOf(X.a))"), (Strings{"a"}));
  EXPECT_EQ(identifier_values(" add tier"), (Strings{"tier"}));
  EXPECT_EQ(identifier_values("X.a X.a trailing."), (Strings{"a", "trailing"}));
  EXPECT_EQ(identifier_values("9lives _x"), (Strings{"lives", "_x"}));

  EXPECT_EQ(split_arguments("a, Pair<Int, Int>(1, 2), \"x,y\""), (Strings{"a", "Pair<Int, Int>(1, 2)", "\"x,y\""}));
  EXPECT_EQ(split_arguments(" , a ,, 'b\\',c' "), (Strings{"a", "'b\\',c'"}));
  EXPECT_EQ(split_arguments(""), Strings{});
}

TEST(GradleReader, VersionCatalogPlugins) {
  const std::string catalog =
      "[versions]\nagp = \"8.5.0\"\n"
      "[libraries]\nfoo = { id = \"not.a.plugin\" }\n"
      "[plugins]\n"
      "android-application = { id = \"com.android.application\", version.ref = \"agp\" }\n"
      "# kotlin = \"commented\"\n"
      "kotlin = \"org.jetbrains.kotlin.android:1.9.0\"\n"
      "\"quoted-key\" = { id = \"x\" }\n"
      "android_application = { id = \"again\" }\n"
      "no-id = { version = \"1\" }\n"
      "= \"empty.key\"\n"
      "noequals\n"
      "[bundles]\nb = \"c\"\n";
  EXPECT_EQ(parse_version_catalog_plugins(catalog), (Pairs{{"android.application", "com.android.application"},
                                                           {"kotlin", "org.jetbrains.kotlin.android"},
                                                           {"quoted.key", "x"},
                                                           {"android.application", "again"}}));
  EXPECT_EQ(parse_version_catalog_plugins("[plugins]\r\na = 'p.q'\r\n"), (Pairs{{"a", "p.q"}}));
  EXPECT_EQ(parse_version_catalog_plugins(""), Pairs{});
}

TEST(GradleReader, SettingsIncludesAndFolders) {
  struct Case {
    std::string text;
    Strings includes;
  } cases[] = {
      {"include(\n  \":app\",\n  \":core:data\" // data\n)", {":app", ":core:data"}},
      {"include 'app', ':lib'\n':next'", {":app", ":lib"}},
      {"includeBuild(\"build-logic\")", {}},
      {"include(\":\")", {}},
      {"include(\":app\"\ninclude(\":b\")", {":b"}},
      {"include(\":a\", \")\")\ninclude ':a'", {":a", ":)"}},
      {"// include(':gone')\n/* include ':gone2' */ include ':kept'", {":kept"}},
      {"myinclude ':x'\ninclude_x ':y'", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings_includes(c.text), c.includes) << c.text;

  const std::string dirs =
      "project(\":app\").projectDir = file(\"modules/app\")\n"
      "project(':lib').projectDir = new File(rootDir, 'libs/lib')\n"
      "project(\":app\").projectDir = file(\"other\")\n"
      "project(\"x\", \":core\").projectDir = file(\"$rootDir/core\"); project(\":empty\").projectDir = file(\"./\")\n"
      "projectDir = file(\"nope\")\n"
      "// project(\":c\").projectDir = file(\"c\")\n";
  EXPECT_EQ(parse_settings_project_dirs(dirs),
            (Pairs{{":app", "modules/app"}, {":lib", "libs/lib"}, {":core", "core"}}));
}

TEST(GradleReader, RootReferencesAndModuleFolders) {
  struct Case {
    std::string in, out;
  } roots[] = {
      {"$rootDir/gradle/x.gradle", "gradle/x.gradle"},
      {"${rootDir}/x", "x"},
      {"${rootProject.projectDir}/x", "x"},
      {"$rootProject.projectDir/x", "x"},
      {"$project.rootDir\\x", "x"},
      {"/abs/x", "abs/x"},
      {" ./././x ", "x"},
      {"../x", "../x"},
      {"$rootDir$rootDir/x", "$rootDir/x"},
      {"", ""},
  };
  for (const auto& c : roots) EXPECT_EQ(strip_root_reference(c.in), c.out) << c.in;
  EXPECT_EQ(module_directory(":feature:home"), "feature/home");
  EXPECT_EQ(module_directory("::app"), "app");
  EXPECT_EQ(module_directory(":"), "");
}

TEST(GradleReader, AppliedScripts) {
  struct Case {
    std::string text;
    std::vector<AppliedScript> scripts;
  } cases[] = {
      {"apply from: \"$rootDir/gradle/common.gradle\"", {{"gradle/common.gradle", true}}},
      {"apply(from = \"../shared.gradle\")", {{"../shared.gradle", false}}},
      {"apply from: rootProject.file('x.gradle')", {{"x.gradle", true}}},
      {"apply from: '/abs/y.gradle'", {{"abs/y.gradle", true}}},
      {"apply from: \"https://example.com/x.gradle\"", {}},
      {"apply from: \"${someDir}/x.gradle\"", {}},
      {"apply plugin: 'x'", {}},
      {"apply(plugin = \"x\")\napply(from = \"a.gradle\")\napply from: 'a.gradle'\napply from: '$rootDir/a.gradle'",
       {{"a.gradle", false}, {"a.gradle", true}}},
      {"reapply from: 'no.gradle'", {}},
      {"apply(\nfrom = 'multi.gradle')", {{"multi.gradle", false}}},
      {"apply(from = 'open.gradle'", {{"open.gradle", false}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_applied_script_paths(c.text), c.scripts) << c.text;
}

}  // namespace
}  // namespace tovran::provider::android::gradle

namespace tovran::provider::android::gradle {
namespace {

// Texts built to make the readers scan the same stretch again and again (unclosed blocks and
// calls, keys crowding one line, hundreds of thousands of names). They must end with an ordinary
// result; a quadratic reader would keep this test running for minutes.
TEST(GradleReader, CrowdedTextsEnd) {
  auto repeat = [](std::string_view unit, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += unit;
    return s;
  };
  constexpr std::size_t SIZE = 1 << 20;
  EXPECT_EQ(parse_gradle_module(repeat("android{", SIZE)).build_types, (std::vector<std::string>{"debug", "release"}));
  EXPECT_TRUE(parse_settings_includes(repeat("include(':a',", SIZE)).empty());
  EXPECT_TRUE(parse_applied_script_paths(repeat("apply(from ", SIZE)).empty());
  EXPECT_TRUE(gradle_blocks(repeat("create(", SIZE)).empty());
  EXPECT_EQ(quoted_after(repeat("applicationId ", SIZE), "applicationId"), std::nullopt);
  EXPECT_EQ(android_declarations(repeat("flavorDimensions ", SIZE)).flavor_dimensions, std::vector<std::string>{"flavorDimensions"});
  EXPECT_TRUE(parse_plugin_script("productFlavors{" + repeat("A.values() B", SIZE) + "}").flavors.empty());

  std::string flavors = "android { productFlavors {\n";
  for (int i = 0; flavors.size() < SIZE; ++i) flavors += "f" + std::to_string(i) + " { dimension 'd" + std::to_string(i) + "' }\n";
  const auto info = parse_gradle_module(flavors + "} }");
  EXPECT_GT(info.flavors.size(), 20000u);
  const auto variants = gradle_variants(info);
  ASSERT_EQ(variants.size(), 2u);  // one flavor in each of thousands of dimensions
  EXPECT_TRUE(variants[0].name.starts_with("f0F1F2"));
}

}  // namespace
}  // namespace tovran::provider::android::gradle

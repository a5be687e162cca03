#include <gtest/gtest.h>

#include "tovran-provider-android/gradle.hpp"

namespace tovran::provider::android::gradle {
namespace {

using Strings = std::vector<std::string>;

Strings names(const std::vector<GradleVariant>& variants) {
  Strings out;
  for (const auto& v : variants) out.push_back(v.name);
  return out;
}

TEST(GradleDeclarations, AppliedPlugins) {
  struct Case {
    std::string script;
    bool application, library;
    Strings plugins;
  } cases[] = {
      {"plugins { id(\"com.android.application\") version \"8.5.0\" apply false }", false, false, {}},
      {"if (plugins.hasPlugin(\"com.android.application\")) {}", false, false, {}},
      {"plugins { id 'com.android.library'\n id 'com.android.application' }", true, false,
       {"com.android.library", "com.android.application"}},
      {"plugins { id(\"com.android.applicationx\") }", false, false, {"com.android.applicationx"}},
      {"apply plugin: 'com.android.library'", false, true, {"com.android.library"}},
      {"apply(plugin = \"com.android.library\")", false, true, {"com.android.library"}},
      {"pluginManager.apply(\"com.android.application\")", true, false, {}},
      {"plugins { alias(libs.plugins.android.application) }", true, false, {"android.application"}},
      {"plugins { alias ( libs.plugins.androidApplication ) }", true, false, {"androidApplication"}},
      {"plugins { alias(libs.plugins.acme.android.library) }", false, true, {"acme.android.library"}},
      {"plugins { alias(libs.plugins.android.application) apply false }", false, false, {}},
      {"plugins { kotlin(\"android\")\n id(libs.plugins.x.get().pluginId) }", false, false, {"x.get"}},
      {"plugins {\n id \"a\"; id 'a'\n plugin 'b' }\nplugins.withId(\"com.android.application\") {}", false, false,
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    const auto info = parse_gradle_module(c.script);
    EXPECT_EQ(info.is_application, c.application) << c.script;
    EXPECT_EQ(info.is_library, c.library) << c.script;
    EXPECT_EQ(info.plugins, c.plugins) << c.script;
  }
  EXPECT_TRUE(declares_apply_false("alias(libs.plugins.x) apply false"));
  EXPECT_TRUE(declares_apply_false("id 'x' version '1' apply( false)"));
  EXPECT_FALSE(declares_apply_false("apply true"));
  EXPECT_FALSE(declares_apply_false(""));
}

TEST(GradleDeclarations, BuildTypesFlavorsAndIds) {
  struct Case {
    std::string script;
    Strings build_types;
    Strings dimensions;
    std::vector<GradleFlavor> flavors;
    std::optional<std::string> application_id;
  } cases[] = {
      {"dependencies { }", {"debug", "release"}, {}, {}, std::nullopt},
      {"android { buildTypes { release { } staging { } debug { } } }", {"debug", "staging", "release"}, {}, {}, std::nullopt},
      {"android { buildTypes { getByName(\"release\") { }\n create(\"benchmark\") { } } }",
       {"debug", "benchmark", "release"}, {}, {}, std::nullopt},
      {"android {\n defaultConfig { applicationId \"com.shop\" }\n flavorDimensions \"tier\", \"env\"\n"
       " productFlavors {\n free { dimension \"tier\" }\n create(\"dev\") { dimension = \"env\" }\n"
       " paid { dimension = Dims.TIER }\n loose { }\n name { dimension = FlavorDimension.contentType.name }\n } }",
       {"debug", "release"},
       {"tier", "env"},
       {{"free", "tier"}, {"dev", "env"}, {"paid", "TIER"}, {"loose", std::nullopt}, {"name", "name"}},
       "com.shop"},
      {"android { flavorDimensions += listOf(\"a\")\n flavorDimensions(Dims.B)\n flavorDimensions \"a\"; flavorDimensions\n \"c\" }",
       {"debug", "release"}, {"a", "B"}, {}, std::nullopt},
      // Values on the line after "=", and a key alone on its line that takes nothing from the next.
      {"android {\n defaultConfig { applicationId =\n  \"com.a\" }\n productFlavors {\n demo { dimension =\n  Dims.TIER }\n"
       " prod { dimension\n versionNameSuffix = \"-p\" }\n } }",
       {"debug", "release"},
       {},
       {{"demo", "TIER"}, {"prod", std::nullopt}},
       "com.a"},
      // Outside android { } nothing is read from a module script.
      {"android.buildTypes { staging { } }\nandroid { }", {"debug", "release"}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto info = parse_gradle_module(c.script);
    EXPECT_EQ(info.build_types, c.build_types) << c.script;
    EXPECT_EQ(info.flavor_dimensions, c.dimensions) << c.script;
    EXPECT_EQ(info.flavors, c.flavors) << c.script;
    EXPECT_EQ(info.application_id, c.application_id) << c.script;
  }
}

TEST(GradleDeclarations, EnumClassFlavors) {
  const std::string source =
      "fun configureFlavors(ext: Ext) { ext.apply { productFlavors { AppFlavor.values().forEach { create(it.name) { } } } } }\n"
      "enum class FlavorDimension { contentType }\n"
      "enum class AppFlavor(val dimension: FlavorDimension, val suffix: String? = null) {\n"
      "  demo(FlavorDimension.contentType),\n  prod(FlavorDimension.contentType, \".prod\"),\n"
      "  named(suffix = \"x\", dimension = \"tier\"),\n  Demo { override fun x() = 1 },\n  _x, 9y,\n"
      "  demo(FlavorDimension.other);\n  fun f() = listOf(a, b)\n}\n";
  EXPECT_EQ(enum_flavors(source), (std::vector<GradleFlavor>{
                                      {"demo", "contentType"}, {"prod", "contentType"}, {"named", "tier"}, {"Demo", std::nullopt}}));
  EXPECT_EQ(enum_flavors("productFlavors { Tier.entries.forEach { } }\nenum class Tier { free, paid }"),
            (std::vector<GradleFlavor>{{"free", std::nullopt}, {"paid", std::nullopt}}));
  // A named child means the flavors are declared plainly; a lower-case or missing enum gives nothing.
  EXPECT_EQ(enum_flavors("productFlavors { free { } ; Tier.values() }\nenum class Tier { a }"), std::vector<GradleFlavor>{});
  EXPECT_EQ(enum_flavors("productFlavors { tier.values(); Tiers::class }\nenum class TiersX { a }"), std::vector<GradleFlavor>{});
  // Only the first 64 entries are read.
  std::string many = "productFlavors { Big.values() }\nenum class Big {";
  for (int i = 0; i < 100; ++i) many += " e" + std::to_string(i) + ",";
  many += "}";
  EXPECT_EQ(enum_flavors(many).size(), 64u);
}

TEST(GradleDeclarations, PluginScriptsAndMerging) {
  auto info = parse_plugin_script(
      "class P { fun apply() { pluginManager.apply(\"com.android.application\")\n"
      " extensions.configure { defaultConfig { applicationId = \"dropped\" }\n productFlavors { Tier.values() } } } }\n"
      "enum class Tier { free, paid }");
  EXPECT_TRUE(info.is_application);
  EXPECT_EQ(info.application_id, std::nullopt);
  EXPECT_EQ(info.build_types, Strings{});
  EXPECT_EQ(info.flavors.size(), 2u);
  EXPECT_EQ(parse_plugin_script("buildTypes { create(\"benchmark\") }").build_types, (Strings{"debug", "benchmark", "release"}));

  GradleModuleInfo target{{"debug", "staging", "release"}, {"tier"}, {{"free", "tier"}}, {"p"}, "id", false, true};
  GradleModuleInfo source{{"debug", "benchmark", "release"}, {"env", "tier"}, {{"free", "x"}, {"dev", "env"}}, {"q"}, "other", true, false};
  merge_plugin_info(target, source);
  EXPECT_EQ(target, (GradleModuleInfo{{"debug", "staging", "benchmark", "release"}, {"tier", "env"},
                                      {{"free", "tier"}, {"dev", "env"}}, {"p"}, "id", true, false}));
  GradleModuleInfo empty;
  merge_plugin_info(empty, GradleModuleInfo{{"a"}, {}, {}, {}, std::nullopt, false, true});
  EXPECT_EQ(empty.build_types, (Strings{"a"}));
  EXPECT_TRUE(empty.is_library);
}

TEST(GradleDeclarations, Capitalize) {
  EXPECT_EQ(capitalize(""), "");
  EXPECT_EQ(capitalize("debug"), "Debug");
  EXPECT_EQ(capitalize("ßeta"), "SSeta");
  EXPECT_EQ(capitalize("éclair"), "Éclair");
  EXPECT_EQ(capitalize("1x"), "1x");
}

TEST(GradleDeclarations, Variants) {
  GradleModuleInfo plain{{"debug", "release"}, {}, {}, {}, std::nullopt, true, false};
  EXPECT_EQ(gradle_variants(plain),
            (std::vector<GradleVariant>{{"debug", "debug", std::nullopt}, {"release", "release", std::nullopt}}));

  GradleModuleInfo tiers{{"debug", "release"}, {"tier"}, {{"free", "tier"}, {"paid", "tier"}}, {}, std::nullopt, true, false};
  EXPECT_EQ(gradle_variants(tiers), (std::vector<GradleVariant>{{"freeDebug", "debug", "free"},
                                                                {"freeRelease", "release", "free"},
                                                                {"paidDebug", "debug", "paid"},
                                                                {"paidRelease", "release", "paid"}}));

  struct Case {
    Strings dimensions;
    std::vector<GradleFlavor> flavors;
    Strings variants;
  } cases[] = {
      // Undeclared dimensions follow the declared ones; unused declared ones add nothing; flavors
      // without a dimension are combined last.
      {{"unused", "tier"},
       {{"Free", "tier"}, {"dev", "env"}, {"x", std::nullopt}},
       {"freeDevXDebug", "freeDevXRelease"}},
      {{}, {{"a", std::nullopt}, {"b", std::nullopt}}, {"aDebug", "aRelease", "bDebug", "bRelease"}},
      {{"one", "two", "three"},
       {{"a", "one"}, {"b", "one"}, {"c", "two"}, {"d", "three"}, {"e", "three"}},
       {"aCDDebug", "aCDRelease", "aCEDebug", "aCERelease", "bCDDebug", "bCDRelease", "bCEDebug", "bCERelease"}},
      {{}, {{"Éte", "s"}}, {"éteDebug", "éteRelease"}},
      // With exactly one declared dimension, a flavor that names none belongs to it, in flavor
      // order; undeclared dimensions still follow it.
      {{"tier"}, {{"free", std::nullopt}, {"paid", "tier"}}, {"freeDebug", "freeRelease", "paidDebug", "paidRelease"}},
      {{"tier"}, {{"paid", "tier"}, {"free", std::nullopt}, {"dev", "env"}},
       {"paidDevDebug", "paidDevRelease", "freeDevDebug", "freeDevRelease"}},
  };
  for (const auto& c : cases) {
    GradleModuleInfo info{{"debug", "release"}, c.dimensions, c.flavors, {}, std::nullopt, true, false};
    EXPECT_EQ(names(gradle_variants(info)), c.variants);
  }
  const auto one = parse_gradle_module(
      "plugins { id 'com.android.application' }\n"
      "android {\n  flavorDimensions \"tier\"\n  productFlavors {\n    free { }\n    paid { dimension \"tier\" }\n  }\n}\n");
  EXPECT_EQ(names(gradle_variants(one)), (Strings{"freeDebug", "freeRelease", "paidDebug", "paidRelease"}));

  GradleModuleInfo none{{}, {}, {{"a", std::nullopt}}, {}, std::nullopt, false, false};
  EXPECT_TRUE(gradle_variants(none).empty());
}

TEST(GradleDeclarations, VariantProductStopsAt512InOrder) {
  auto group = [](const std::string& dimension, int size, std::vector<GradleFlavor>& out) {
    for (int i = 0; i < size; ++i) out.push_back({dimension + std::to_string(i), dimension});
  };
  GradleModuleInfo info{{"debug", "release"}, {}, {}, {}, std::nullopt, true, false};
  group("a", 30, info.flavors);
  group("b", 10, info.flavors);
  group("c", 2, info.flavors);
  const auto variants = gradle_variants(info);
  ASSERT_EQ(variants.size(), 512u);
  EXPECT_EQ(variants[0].name, "a0B0C0Debug");
  EXPECT_EQ(variants[1].name, "a0B0C0Release");
  EXPECT_EQ(variants[2].name, "a0B0C1Debug");
  EXPECT_EQ(variants[40].name, "a1B0C0Debug");
  EXPECT_EQ(variants[511].name, "a12B7C1Release");
  EXPECT_EQ(variants[511].flavor, "a12B7C1");

  // Twelve flavors in each of ten dimensions: 6e10 combinations, of which only the first are made.
  GradleModuleInfo huge{{"debug", "release"}, {}, {}, {}, std::nullopt, true, false};
  for (int d = 0; d < 10; ++d) group("d" + std::to_string(d) + "x", 12, huge.flavors);
  const auto first = gradle_variants(huge);
  ASSERT_EQ(first.size(), 512u);
  EXPECT_EQ(first.back().name, "d0x0D1x0D2x0D3x0D4x0D5x0D6x0D7x1D8x9D9x3Release");
}

}  // namespace
}  // namespace tovran::provider::android::gradle

#pragma once

// Small Gradle builds for the tests, written as Groovy or Kotlin-script twins that must read the
// same: an app through a catalog alias of a registered convention class whose flavors come from
// an enum loop declared in another file, a library through a precompiled script plugin, a wear
// app through a plugin of an included sibling build plus an applied script, and a module folder
// without a script.

#include <string>

#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::android::testing {

using toolchain::testing::TempTree;

inline void write_conventions(const TempTree& t, const std::string& build) {
  t.file(build + "/gradle/libs.versions.toml",
         "[versions]\ncompileSdk = \"35\"\nagp = \"8.5.0\"\n\n[plugins]\n"
         "android-application = { id = \"com.android.application\", version.ref = \"agp\" }\n"
         "acme-app = { id = \"acme.android.application\" }\n"
         "acme-wear = { id = \"acme.wear\" }\n");
  t.file(build + "/build-logic/convention/build.gradle.kts",
         "plugins { `kotlin-dsl` }\n"
         "gradlePlugin {\n  plugins {\n    register(\"androidApplication\") {\n"
         "      id = \"acme.android.application\"\n"
         "      implementationClass = \"AndroidApplicationConventionPlugin\"\n    }\n  }\n}\n");
  t.file(build + "/build-logic/convention/src/main/kotlin/AndroidApplicationConventionPlugin.kt",
         "class AndroidApplicationConventionPlugin : Plugin<Project> {\n"
         "  override fun apply(target: Project) {\n    with(target) {\n"
         "      pluginManager.apply(\"com.android.application\")\n"
         "      extensions.configure<ApplicationExtension> {\n        configureFlavors(this)\n"
         "        buildTypes { create(\"benchmark\") { } }\n      }\n    }\n  }\n}\n");
  t.file(build + "/build-logic/convention/src/main/kotlin/Flavors.kt",
         "enum class FlavorDimension { contentType }\n"
         "enum class AppFlavor(val dimension: FlavorDimension, val suffix: String? = null) {\n"
         "  demo(FlavorDimension.contentType),\n  prod(FlavorDimension.contentType, \".prod\")\n}\n"
         "fun Project.configureFlavors(ext: CommonExtension<*, *, *, *>) {\n  ext.apply {\n"
         "    productFlavors {\n      AppFlavor.values().forEach { create(it.name) { dimension = it.dimension.name } }\n"
         "    }\n  }\n}\n");
  t.file(build + "/build-logic/convention/src/main/kotlin/acme.android.library.gradle.kts",
         "plugins { id(\"com.android.library\") }\nandroid {\n  compileSdk = 35\n  buildTypes { create(\"staging\") }\n}\n");
  t.file(build + "/gradle/flavors.gradle",
         "android {\n  productFlavors {\n    play { dimension 'store' }\n    loose { }\n  }\n}\n");
  t.file(build + "/gradlew", "#!/bin/sh\n");
}

// The sibling build that both twins include.
inline void write_shared_logic(const TempTree& t) {
  t.file("shared-logic/src/main/kotlin/acme.wear.gradle.kts",
         "plugins { id(\"com.android.application\") }\nandroid {\n  flavorDimensions += listOf(\"tier\", \"env\")\n"
         "  productFlavors {\n    create(\"free\") { dimension = \"tier\" }\n    create(\"paid\") { dimension = \"tier\" }\n"
         "    create(\"dev\") { dimension = \"env\" }\n  }\n}\n");
}

inline void write_kts_build(const TempTree& t, const std::string& b) {
  write_conventions(t, b);
  t.file(b + "/settings.gradle.kts",
         "pluginManagement { includeBuild(\"build-logic\") }\nrootProject.name = \"Shop\"\n"
         "include(\n    \":app\",\n    \":lib\", // the library\n    \":wear\",\n    \":feature:home\"\n)\n"
         "project(\":app\").projectDir = file(\"modules/app\")\nincludeBuild(\"../shared-logic\")\n");
  t.file(b + "/build.gradle.kts", "plugins {\n  alias(libs.plugins.android.application) apply false\n}\n");
  t.file(b + "/modules/app/build.gradle.kts",
         "plugins {\n  alias(libs.plugins.acme.app)\n}\nandroid {\n  namespace = \"com.shop\"\n"
         "  compileSdk = libs.versions.compileSdk.get().toInt()\n  defaultConfig { applicationId = \"com.shop\" }\n}\n");
  t.file(b + "/lib/build.gradle.kts", "plugins { id(\"acme.android.library\") }\n");
  t.file(b + "/wear/build.gradle.kts",
         "plugins { alias(libs.plugins.acme.wear) }\napply(from = \"$rootDir/gradle/flavors.gradle\")\n"
         "android { compileSdkVersion(34) }\n");
  t.dir(b + "/feature/home/src");
}

inline void write_groovy_build(const TempTree& t, const std::string& b) {
  write_conventions(t, b);
  t.file(b + "/settings.gradle",
         "pluginManagement { includeBuild 'build-logic' }\nrootProject.name = 'Shop'\n"
         "include ':app', ':lib', ':wear'\ninclude ':feature:home'\n"
         "project(':app').projectDir = new File(rootDir, 'modules/app')\nincludeBuild '../shared-logic'\n");
  t.file(b + "/build.gradle", "plugins {\n  id 'com.android.application' version '8.5.0' apply false\n}\n");
  t.file(b + "/modules/app/build.gradle",
         "plugins {\n  alias(libs.plugins.acme.app)\n}\nandroid {\n  namespace 'com.shop'\n"
         "  compileSdk libs.versions.compileSdk.get().toInteger()\n  defaultConfig { applicationId 'com.shop' }\n}\n");
  t.file(b + "/lib/build.gradle", "plugins { id 'acme.android.library' }\n");
  t.file(b + "/wear/build.gradle",
         "plugins { alias(libs.plugins.acme.wear) }\napply from: \"$rootDir/gradle/flavors.gradle\"\n"
         "android { compileSdkVersion 34 }\n");
  t.dir(b + "/feature/home/src");
}

}  // namespace tovran::provider::android::testing

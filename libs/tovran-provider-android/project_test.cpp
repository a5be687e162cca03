#include <gtest/gtest.h>

#include "tovran-provider-android/project.hpp"
#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::android {
namespace {

using namespace tovran::toolchain;
using testing::TempTree;
using Strings = std::vector<std::string>;

TEST(AndroidProjectProvider, EvidenceMarkersAndNames) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    bool matched;
    Strings markers;
    std::string evidence;
    std::optional<std::string> name;
    bool wrapper;
  } cases[] = {
      {"nothing Gradle", {{"app/src/main/AndroidManifest.xml", ""}}, false, {}, "", std::nullopt, false},
      {"Gradle without Android", {{"build.gradle", "plugins { id 'java' }"}, {"gradlew", ""}}, false, {}, "", std::nullopt, false},
      {"plugin in the build script",
       {{"build.gradle.kts", "plugins { id(\"com.android.application\") }"}, {"gradlew", ""}, {"gradlew.bat", ""}},
       true, {"build.gradle.kts", "gradlew"}, "build.gradle.kts", std::nullopt, true},
      {"classpath in settings, named",
       {{"settings.gradle", "rootProject.name = 'Shop'\n"}, {"build.gradle", "classpath 'com.android.tools.build:gradle:8.5.0'"}},
       true, {"settings.gradle", "build.gradle"}, "build.gradle", "Shop", false},
      {"catalog evidence, only gradlew.bat",
       {{"settings.gradle.kts", "  rootProject.name=\"Cat\"\n"}, {"gradle/libs.versions.toml", "x = { id = \"com.android.library\" }"},
        {"gradlew.bat", ""}},
       true, {"settings.gradle.kts", "gradle/libs.versions.toml"}, "gradle/libs.versions.toml", "Cat", false},
      {"manifest evidence, unquoted name",
       {{"build.gradle", "// nothing\n"}, {"settings.gradle", "rootProject.name = Shop\n"}, {"app/src/main/AndroidManifest.xml", ""}},
       true, {"settings.gradle", "build.gradle", "app/src/main/AndroidManifest.xml"}, "app/src/main/AndroidManifest.xml",
       std::nullopt, false},
      {"hidden folders are not probed, an open quote names the rest",
       {{"settings.gradle", "rootProject.name = \"\"\nrootProject.name = 'Open\n"}, {".x/src/main/AndroidManifest.xml", ""},
        {"y/src/main/AndroidManifest.xml", ""}},
       true, {"settings.gradle", "y/src/main/AndroidManifest.xml"}, "y/src/main/AndroidManifest.xml", "Open", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree t;
    for (const auto& [path, text] : c.files) t.file(path, text);
    DiskProbe probe(t.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
    const auto m = AndroidProjectProvider().detect(DetectContext{probe, Cancel(), Platform::macos});
    ASSERT_EQ(bool(m), c.matched);
    if (!m) continue;
    EXPECT_EQ(m->provider_id, "android");
    EXPECT_EQ(m->confidence, 1.0f);
    EXPECT_EQ(m->markers, c.markers);
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->metadata, (Metadata{{"evidence", c.evidence}, {"hasGradleWrapper", c.wrapper}}));
  }
}

TEST(AndroidProjectProvider, OnlyTheFirst24FoldersAreProbedForAManifest) {
  TempTree t;
  t.file("build.gradle");
  for (int i = 0; i < 24; ++i) t.dir("f" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  t.file("z/src/main/AndroidManifest.xml");
  DiskProbe probe(t.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
  EXPECT_FALSE(AndroidProjectProvider().detect(DetectContext{probe, Cancel(), Platform::macos}));
  t.file("f23/src/main/AndroidManifest.xml");
  DiskProbe again(t.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
  EXPECT_TRUE(AndroidProjectProvider().detect(DetectContext{again, Cancel(), Platform::macos}));
}

}  // namespace
}  // namespace tovran::provider::android

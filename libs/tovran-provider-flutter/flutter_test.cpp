#include "tovran-provider-flutter/flutter.hpp"

#include <gtest/gtest.h>

#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::flutter {
namespace {

using toolchain::testing::TempTree;

TEST(FlutterPubspec, AppOrPackage) {
  struct Case {
    const char* text;
    bool app;
  } cases[] = {
      {"name: a\ndependencies:\n  flutter:\n    sdk: flutter\n", true},
      {"name: a\nflutter:\n  uses-material-design: true\n", true},
      {"name: a\nflutter: x\n", false},
      {"name: a\ndependencies:\n  path: ^1.8.0\n", false},
      {"  sdk: flutter  \r\n", true},
      {"  sdk:   flutter\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_flutter_pubspec(c.text), c.app) << c.text;
}

TEST(FlutterProjectProvider, MarkersFlavourPlatformsAndName) {
  TempTree app;
  app.file("pubspec.yaml", "name: my_app\ndependencies:\n  flutter:\n    sdk: flutter\n")
      .file("pubspec.lock")
      .dir("web")
      .dir("ios")
      .file("android")  // a file, not a platform folder
      .dir("linux");
  DiskProbe probe(app.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
  auto m = FlutterProjectProvider().detect(DetectContext{probe, Cancel(), Platform::macos});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->provider_id, "flutter");
  EXPECT_EQ(m->confidence, 1.0f);
  EXPECT_EQ(m->markers, (std::vector<std::string>{"pubspec.yaml", "pubspec.lock"}));
  EXPECT_EQ(m->metadata.at("flavour"), "flutter");
  EXPECT_EQ(m->metadata.at("platforms"), Json({"ios", "web", "linux"}));
  EXPECT_EQ(m->name, "my_app");

  TempTree package;
  package.file("pubspec.yaml", "description: no name\n");
  DiskProbe package_probe(package.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
  auto dart = FlutterProjectProvider().detect(DetectContext{package_probe, Cancel(), Platform::macos});
  ASSERT_TRUE(dart);
  EXPECT_EQ(dart->metadata.at("flavour"), "dart");
  EXPECT_EQ(dart->metadata.at("platforms"), Json::array());
  EXPECT_EQ(dart->markers, std::vector<std::string>{"pubspec.yaml"});
  EXPECT_FALSE(dart->name);

  TempTree unreadable;
  unreadable.file("pubspec.yaml", "name: \xff\n");
  DiskProbe bad_probe(unreadable.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
  EXPECT_FALSE(FlutterProjectProvider().detect(DetectContext{bad_probe, Cancel(), Platform::macos}));
}

}  // namespace
}  // namespace tovran::provider::flutter

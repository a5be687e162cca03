#include "tovran-provider-apple/apple.hpp"

#include <gtest/gtest.h>

#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::apple {
namespace {

using namespace tovran::toolchain;

TEST(AppleProjectProvider, ContainersInListingOrder) {
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::optional<std::vector<std::string>> markers;
    const char* container;
    const char* kind;
    std::optional<std::string> name;
  } cases[] = {
      {{"MyApp.xcworkspace", "MyApp.xcodeproj", "B.xcworkspace"}, {"Package.swift"},
       std::vector<std::string>{"B.xcworkspace", "MyApp.xcworkspace", "MyApp.xcodeproj", "Package.swift"}, "B.xcworkspace", "workspace", "B"},
      {{"Tool.xcodeproj"}, {}, std::vector<std::string>{"Tool.xcodeproj"}, "Tool.xcodeproj", "project", "Tool"},
      {{}, {"Package.swift"}, std::vector<std::string>{"Package.swift"}, "Package.swift", "swiftpm", std::nullopt},
      {{}, {"Odd.xcodeproj"}, std::vector<std::string>{"Odd.xcodeproj"}, "Odd.xcodeproj", "project", "Odd"},
      {{"Sources"}, {"main.swift"}, std::nullopt, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempTree tree;
    for (const auto& d : c.dirs) tree.dir(d);
    for (const auto& f : c.files) tree.file(f);
    DiskProbe probe(tree.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
    auto m = AppleProjectProvider().detect(DetectContext{probe, Cancel(), Platform::linux});
    ASSERT_EQ(bool(m), bool(c.markers));
    if (!m) continue;
    EXPECT_EQ(m->provider_id, "apple");
    EXPECT_EQ(m->confidence, 1.0f);
    EXPECT_EQ(m->markers, *c.markers);
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->metadata.at("container"), c.container);
    EXPECT_EQ(m->metadata.at("containerKind"), c.kind);
    EXPECT_EQ(m->metadata.at("hasSwiftPackage"), std::find(c.files.begin(), c.files.end(), "Package.swift") != c.files.end());
  }
  testing::TempTree tree;
  tree.dir("A.xcodeproj").dir("W.xcworkspace");
  DiskProbe probe(tree.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
  auto m = AppleProjectProvider().detect(DetectContext{probe, Cancel(), Platform::linux});
  EXPECT_EQ(m->metadata.at("workspaces"), Json({"W.xcworkspace"}));
  EXPECT_EQ(m->metadata.at("projects"), Json({"A.xcodeproj"}));
  EXPECT_FALSE(AppleProjectProvider().platforms());
}

}  // namespace
}  // namespace tovran::provider::apple

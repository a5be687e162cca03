#include "tovran-provider-rust/rust.hpp"

#include <gtest/gtest.h>

#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::rust {
namespace {

using namespace tovran::toolchain;

TEST(RustProjectProvider, ManifestFacts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::vector<std::string>> markers;  // nothing: no match
    std::optional<bool> workspace_root;               // nothing: no metadata at all
    std::optional<std::string> project_name;
  } cases[] = {
      {"package", {{"Cargo.toml", "[package]\nname = \"demo\"\n"}, {"Cargo.lock", ""}}, std::vector<std::string>{"Cargo.toml", "Cargo.lock"}, false, "demo"},
      {"workspace only", {{"Cargo.toml", "[workspace]\nmembers = [\"a\"]\n"}}, std::vector<std::string>{"Cargo.toml"}, true, std::nullopt},
      {"unreadable manifest", {{"Cargo.toml", "[package]\nname = \"\xff\"\n"}, {"Cargo.lock", ""}}, std::vector<std::string>{"Cargo.toml"}, std::nullopt, std::nullopt},
      {"oversized manifest", {{"Cargo.toml", std::string(262145, '#')}}, std::vector<std::string>{"Cargo.toml"}, std::nullopt, std::nullopt},
      {"lock alone", {{"Cargo.lock", ""}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempTree tree;
    for (const auto& [f, content] : c.files) tree.file(f, content);
    DiskProbe probe(tree.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
    auto m = RustProjectProvider().detect(DetectContext{probe, Cancel(), Platform::macos});
    ASSERT_EQ(bool(m), bool(c.markers)) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->confidence, 1.0f);
    EXPECT_EQ(m->markers, *c.markers) << c.name;
    if (c.workspace_root) {
      EXPECT_EQ(m->metadata, (Metadata{{"isWorkspaceRoot", *c.workspace_root}})) << c.name;
    } else {
      EXPECT_TRUE(m->metadata.empty()) << c.name;
    }
    EXPECT_EQ(m->name, c.project_name) << c.name;
  }
}

}  // namespace
}  // namespace tovran::provider::rust

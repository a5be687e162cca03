#include "tovran-provider-go/go.hpp"

#include <gtest/gtest.h>

#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::go {
namespace {

using namespace tovran::toolchain;

TEST(GoProjectProvider, ModulePathVersionAndName) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::vector<std::string>> markers;
    Metadata metadata;
    std::optional<std::string> project_name;
  } cases[] = {
      {"module and version", {{"go.mod", "module corp/x/tool\n\ngo 1.22\n"}, {"go.sum", ""}}, std::vector<std::string>{"go.mod", "go.sum"},
       {{"goVersion", "1.22"}, {"modulePath", "corp/x/tool"}}, "tool"},
      {"no go line", {{"go.mod", "module single\n"}}, std::vector<std::string>{"go.mod"}, {{"modulePath", "single"}}, "single"},
      {"trailing slash leaves the name absent", {{"go.mod", "module corp/\n"}}, std::vector<std::string>{"go.mod"}, {{"modulePath", "corp/"}}, std::nullopt},
      {"unreadable go.mod still matches", {{"go.mod", "module \xff\n"}}, std::vector<std::string>{"go.mod"}, {}, std::nullopt},
      {"go.sum alone", {{"go.sum", ""}}, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempTree tree;
    for (const auto& [f, content] : c.files) tree.file(f, content);
    DiskProbe probe(tree.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
    auto m = GoProjectProvider().detect(DetectContext{probe, Cancel(), Platform::macos});
    ASSERT_EQ(bool(m), bool(c.markers)) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->confidence, 1.0f);
    EXPECT_EQ(m->markers, *c.markers) << c.name;
    EXPECT_EQ(m->metadata, c.metadata) << c.name;
    EXPECT_EQ(m->name, c.project_name) << c.name;
  }
}

}  // namespace
}  // namespace tovran::provider::go

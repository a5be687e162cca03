#include "tovran-provider-generic/generic.hpp"

#include <gtest/gtest.h>

#include "tovran-toolchain/test_tree.hpp"

namespace tovran::provider::generic {
namespace {

using namespace tovran::toolchain;

TEST(GenericProjectProvider, AnyNonEmptyFolderAtTheWeakestConfidence) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    bool matched;
    std::vector<std::string> markers;
    bool git;
  } cases[] = {
      {{}, {}, false, {}, false},
      {{"notes.txt"}, {}, true, {}, false},
      {{}, {".git"}, true, {".git"}, true},
      {{".git"}, {}, true, {}, false},  // a worktree pointer file is no repository folder
      {{"justfile", "Dockerfile", "CMakeLists.txt", "Makefile"}, {".git"}, true, {".git", "Makefile", "CMakeLists.txt", "Dockerfile", "justfile"}, true},
  };
  for (const auto& c : cases) {
    testing::TempTree tree;
    for (const auto& f : c.files) tree.file(f);
    for (const auto& d : c.dirs) tree.dir(d);
    DiskProbe probe(tree.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
    auto m = GenericProjectProvider().detect(DetectContext{probe, Cancel(), Platform::macos});
    ASSERT_EQ(bool(m), c.matched);
    if (!m) continue;
    EXPECT_EQ(m->confidence, 0.1f);
    EXPECT_EQ(m->markers, c.markers);
    EXPECT_EQ(m->metadata, (Metadata{{"isGitRepository", c.git}}));
    EXPECT_FALSE(m->name);
  }
}

}  // namespace
}  // namespace tovran::provider::generic

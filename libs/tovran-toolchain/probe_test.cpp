#include "tovran-toolchain/probe.hpp"

#include <gtest/gtest.h>

#include "tovran-toolchain/test_tree.hpp"

namespace tovran::toolchain {
namespace {

TEST(ResolveWithin, StaysInsideTheRoot) {
  struct Case {
    const char* relative;
    std::optional<std::string> expected;
  } cases[] = {
      {"a/../b", "/w/b"}, {"../x", std::nullopt}, {"a/../../x", std::nullopt}, {".", "/w"},
      {"", "/w"},         {"/etc", std::nullopt}, {"a//b/./c", "/w/a/b/c"},    {"./a", "/w/a"},
  };
  for (const auto& c : cases) {
    auto got = resolve_within("/w", c.relative);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.expected) << c.relative;
  }
}

TEST(DiskProbe, ReadsWholeTextFilesUpToTheCap) {
  testing::TempTree tree;
  tree.file("fits.txt", std::string(262144, 'a'))
      .file("over.txt", std::string(262145, 'a'))
      .file("bad.txt", "ok\xff")
      .file("sub/inner.txt", "inner")
      .dir("folder")
      .link("to-inner", tree / "sub/inner.txt");
  DiskProbe probe(tree.root(), DiskProbe::DETECTION_MAX_FILE_BYTES);
  EXPECT_EQ(probe.read_file("fits.txt")->size(), 262144u);
  EXPECT_FALSE(probe.read_file("over.txt"));
  EXPECT_FALSE(probe.read_file("bad.txt"));
  EXPECT_FALSE(probe.read_file("folder"));
  EXPECT_FALSE(probe.read_file("missing"));
  EXPECT_FALSE(probe.read_file("../" + tree.root().filename().string() + "/fits.txt")) << "climbs above the root";
  EXPECT_EQ(probe.read_file("to-inner"), "inner") << "links are followed";
}

TEST(DiskProbe, ExistsSeesDanglingLinksAndIsDirectoryFollowsLinks) {
  testing::TempTree tree;
  tree.dir("real").link("dangling", tree / "nowhere").link("to-real", tree / "real").file("f");
  DiskProbe probe(tree.root(), 1024);
  EXPECT_TRUE(probe.exists("dangling"));
  EXPECT_FALSE(probe.is_directory("dangling"));
  EXPECT_TRUE(probe.is_directory("to-real"));
  EXPECT_FALSE(probe.is_directory("f"));
  EXPECT_FALSE(probe.exists("../x"));
}

TEST(DiskProbe, ListsSortedByBytesWithOwnTypesAndCachesEvenEmptyListings) {
  testing::TempTree tree;
  tree.file("b").file(".a").dir("A").link("l", tree / "A");
  DiskProbe probe(tree.root(), 1024);
  std::vector<DirEntry> expected = {{".a", false, true}, {"A", true, false}, {"b", false, true}, {"l", false, false}};
  EXPECT_EQ(probe.list_root(), expected);

  EXPECT_TRUE(probe.list("later").empty());
  tree.file("later/x");
  EXPECT_TRUE(probe.list("later").empty()) << "the empty listing stays cached";
  EXPECT_TRUE(probe.list("..").empty());

  tree.file("c");
  EXPECT_EQ(probe.list("./").size(), 4u) << "\"./\" and \".\" are one folder in the cache";
  EXPECT_EQ(DiskProbe(tree.root(), 1024).list_root().size(), 6u);
}

}  // namespace
}  // namespace tovran::toolchain

#include "tovran-fs/service.hpp"

#include <gtest/gtest.h>

#include "tovran-fs/test_tree.hpp"

namespace tovran::fs::service {
namespace {

using testing::TempTree;

TEST(Roots, NothingIsAllowedWithoutRoots) {
  FileService s;
  EXPECT_FALSE(s.is_allowed("/"));
  EXPECT_FALSE(s.is_allowed("/tmp"));
}

TEST(Roots, ContainmentFollowsWhatTheKernelReaches) {
  TempTree t;
  t.dir("app/src");
  t.dir("apple");
  t.dir("secret");
  t.link("app/out", t / "secret");
  t.link("app/alias", t / "app/src");
  t.link("app/dangling", t / "secret/planted.txt");
  t.link("app/dangling-in", t / "app/src/later.txt");
  FileService s;
  s.set_roots({t / "app"});
  struct Case {
    const char* rel;
    bool allowed;
  };
  const Case cases[] = {
      {"app", true},
      {"app/", true},
      {"app/src/a.ts", true},
      {"app/new/dir/file.txt", true},
      {"apple/a.ts", false},
      {"app/../secret", false},
      {"app/src/../../secret/x", false},
      {"app/out/file", false},
      {"app/alias/file", true},
      {"app/dangling", false},
      {"app/dangling-in", true},
  };
  for (const auto& c : cases) EXPECT_EQ(s.is_allowed(t / c.rel), c.allowed) << c.rel;
}

TEST(Roots, EqualRootsAreKeptOnceInTheirFirstPlace) {
  TempTree t;
  t.dir("a");
  t.dir("b");
  FileService s;
  s.set_roots({t / "b", t / "a", (t / "b").string() + "/", t / "a/./"});
  EXPECT_EQ(s.roots(), (std::vector<std::filesystem::path>{t / "b", t / "a"}));
  s.add_root(t / "a/");
  EXPECT_EQ(s.roots().size(), 2u);
  s.add_root(t / "later");
  EXPECT_EQ(s.roots().back(), t / "later");
  s.set_roots({});
  EXPECT_FALSE(s.is_allowed(t / "a"));
}

TEST(Roots, AMissingRootWorksOnceItIsCreated) {
  TempTree t;
  FileService s;
  s.set_roots({t / "later/app"});
  t.file("later/app/x.txt", "x");
  EXPECT_TRUE(s.is_allowed(t / "later/app/x.txt"));
  EXPECT_FALSE(s.is_allowed(t / "later/x.txt"));
}

}  // namespace
}  // namespace tovran::fs::service

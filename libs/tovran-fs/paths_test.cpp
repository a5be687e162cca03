#include "tovran-fs/paths.hpp"
#include "tovran-fs/opened.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "tovran-fs/test_tree.hpp"

namespace tovran::fs::service {
namespace {

using testing::TempTree;
namespace stdfs = std::filesystem;

TEST(Inside, ComparesWholeComponentsAfterLexicalCleaning) {
  struct Case {
    const char* root;
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"/w/app", "/w/app", true},
      {"/w/app", "/w/app/", true},
      {"/w/app/", "/w/app/src/a.ts", true},
      {"/w/app", "/w/apple/a.ts", false},
      {"/a/b", "/a/bc", false},
      {"/a", "/a/./b/../c", true},
      {"/a/b", "/a", false},
      {"/w/app", "/w/app/../secret", false},
      {"/w/app", "/w/app/x/../../app/y", true},
      {"a", "../a/x", true},
      {"a", "/a/x", false},
      {"/", "/anything", true},
      {"/a", "/../../a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(inside(c.root, c.path), c.inside) << c.root << " vs " << c.path;
}

TEST(Normalise, DropsDotsAndNeverClimbsAboveTheRoot) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../x", "/x"},
      {"../a", "a"},            {"a/../..", ""},        {"", ""},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise(c.in).native(), c.out) << c.in;
}

TEST(Absolute, JoinsTheCurrentFolderButKeepsDotDotAndTrailingSeparator) {
  const stdfs::path cwd = stdfs::current_path();
  EXPECT_EQ(service::absolute(""), stdfs::path());
  EXPECT_EQ(service::absolute("x/./y").native(), (cwd / "x/y").native());
  EXPECT_EQ(service::absolute("/a//b/../c/").native(), "/a/b/../c/");
}

TEST(Canonical, ResolvesLinksAndKeepsTheMissingTailAsWritten) {
  TempTree t;
  t.dir("real/sub");
  t.link("app/out", t / "real");
  const stdfs::path cases[][2] = {
      {t / "app/out/sub", t / "real/sub"},
      {t / "app/out/new/dir/file.txt", t / "real/new/dir/file.txt"},
      {t / "app/../real/./sub/", t / "real/sub"},
      {t / "missing/a/b", t / "missing/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::canonical(c[0]), c[1]) << c[0];
}

TEST(Canonical, FollowsDanglingLinksToWhereTheKernelWouldCreate) {
  TempTree t;
  t.dir("outside");
  t.dir("app");
  t.link("app/dangling", t / "outside/new.txt");
  t.link("app/relative", "../outside/also.txt");
  t.link("app/chain", t / "app/dangling");
  t.link("app/gone-dir", t / "outside/nowhere");
  t.link("app/loop", t / "app/loop");
  EXPECT_EQ(service::canonical(t / "app/dangling"), t / "outside/new.txt");
  EXPECT_EQ(service::canonical(t / "app/relative"), t / "outside/also.txt");
  EXPECT_EQ(service::canonical(t / "app/chain"), t / "outside/new.txt");
  EXPECT_EQ(service::canonical(t / "app/gone-dir/x/y"), t / "outside/nowhere/x/y");
  // A loop never resolves; it is judged as written and the kernel refuses it anyway.
  EXPECT_EQ(service::canonical(t / "app/loop"), t / "app/loop");
}

TEST(Canonical, RelativePathsStartFromTheCurrentFolder) {
  TempTree t;
  t.dir("here");
  const auto old = stdfs::current_path();
  stdfs::current_path(t / "here");
  EXPECT_EQ(service::canonical("x/../y"), t / "here/y");
  stdfs::current_path(old);
}

}  // namespace
}  // namespace tovran::fs::service

namespace tovran::fs::service {
namespace {

// What the kernel is handed: ".." applied before any link is followed, and a trailing "/" kept
// as the demand for a folder.
TEST(Lexical, WalksDotsAndKeepsTheFolderDemand) {
  struct Case {
    const char* path;
    const char* walked;
    bool folder_only;
    bool plain;
  };
  const Case cases[] = {
      {"/w/app/a.ts", "/w/app/a.ts", false, true},
      {"/w/app/a.ts/", "/w/app/a.ts", true, false},
      {"/w/app/src/.", "/w/app/src", true, false},
      {"/w//app/./x/../a.ts", "/w/app/a.ts", false, false},
      {"/../../etc", "/etc", false, false},
      {"/w/app/..", "/w", false, false},
      {"/w/.hidden/..x", "/w/.hidden/..x", false, true},
      {"/", "/", true, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    const auto got = lexical(c.path);
    EXPECT_EQ(got.path, c.walked) << c.path;
    EXPECT_EQ(got.folder_only, c.folder_only) << c.path;
    EXPECT_EQ(plain(c.path), c.plain) << c.path;
  }
  const auto relative = lexical("src/../a.ts");
  EXPECT_EQ(relative.path, (stdfs::current_path() / "a.ts").string());
}

TEST(Within, WholeComponentsOfCanonicalPaths) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  };
  const Case cases[] = {
      {"/w/app", "/w/app", true},   {"/w/app", "/w/app/x", true}, {"/w/app", "/w/apple", false},
      {"/w/app", "/w", false},      {"/", "/anything", true},     {"/w/app", "relative/w/app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.root, c.path), c.within) << c.root << " vs " << c.path;
}

}  // namespace
}  // namespace tovran::fs::service

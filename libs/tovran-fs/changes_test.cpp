#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "tovran-fs/service.hpp"
#include "tovran-fs/test_tree.hpp"

namespace tovran::fs::service {
namespace {

using testing::slurp;
using testing::TempTree;
namespace stdfs = std::filesystem;

class Changes : public ::testing::Test {
 protected:
  Changes() {
    t.dir("app");
    t.dir("outside");
    s.set_roots({t / "app"});
  }
  TempTree t;
  FileService s;
};

std::string message(const Outcome& o) { return o ? "ok" : o.error(); }

TEST_F(Changes, CreateFileMakesParentsButCreateDirectoryDoesNot) {
  EXPECT_EQ(message(s.create_file(t / "app/a/b/c.txt")), "ok");
  EXPECT_TRUE(stdfs::is_regular_file(t / "app/a/b/c.txt"));
  EXPECT_EQ(stdfs::file_size(t / "app/a/b/c.txt"), 0u);
  EXPECT_EQ(message(s.create_directory(t / "app/x/y")), "No such file or directory (os error 2)");
  EXPECT_EQ(message(s.create_directory(t / "app/x")), "ok");
}

TEST_F(Changes, CreatingOverSomethingIsRefused) {
  t.dir("app/folder");
  t.file("app/file.txt", "keep");
  t.link("app/dangling", t / "app/nowhere");
  EXPECT_EQ(message(s.create_file(t / "app/folder")), "A file with that name already exists.");
  EXPECT_EQ(message(s.create_file(t / "app/file.txt")), "A file with that name already exists.");
  EXPECT_EQ(message(s.create_file(t / "app/dangling")), "A file with that name already exists.");
  EXPECT_EQ(message(s.create_directory(t / "app/file.txt")), "A folder with that name already exists.");
  EXPECT_EQ(slurp(t / "app/file.txt"), "keep");
  EXPECT_FALSE(stdfs::exists(t / "app/nowhere"));
}

TEST_F(Changes, NothingIsCreatedOutsideTheRoots) {
  t.link("app/out", t / "outside");
  t.link("app/planted", t / "outside/planted.txt");
  for (auto rel : {"outside/a.txt", "app/out/a.txt", "app/planted", "app/../outside/b"}) {
    EXPECT_EQ(message(s.create_file(t / rel)), "That path is outside the open workspace.") << rel;
    EXPECT_EQ(message(s.create_directory(t / rel)), "That path is outside the open workspace.") << rel;
  }
  EXPECT_TRUE(stdfs::is_empty(t / "outside"));
}

TEST_F(Changes, RenameNeverReplaces) {
  t.file("app/a.txt", "a");
  t.file("app/b.txt", "b");
  t.link("app/dangling", t / "app/nowhere");
  EXPECT_EQ(message(s.rename(t / "app/a.txt", t / "app/./a.txt")), "ok");
  EXPECT_EQ(message(s.rename(t / "app/a.txt", t / "app/b.txt")), "Something with that name already exists.");
  EXPECT_EQ(message(s.rename(t / "app/a.txt", t / "app/dangling")), "Something with that name already exists.");
  EXPECT_EQ(message(s.rename(t / "app/missing", t / "app/c.txt")), "No such file or directory (os error 2)");
  EXPECT_EQ(message(s.rename(t / "app/a.txt", t / "app/new/c.txt")), "No such file or directory (os error 2)");
  EXPECT_EQ(message(s.rename(t / "app/a.txt", t / "app/c.txt")), "ok");
  EXPECT_EQ(slurp(t / "app/c.txt"), "a");
  EXPECT_EQ(slurp(t / "app/b.txt"), "b");
}

TEST_F(Changes, RenameMovesTheLinkNotItsTarget) {
  t.file("app/real.txt", "r");
  t.link("app/alias.txt", "real.txt");
  EXPECT_EQ(message(s.rename(t / "app/alias.txt", t / "app/renamed.txt")), "ok");
  EXPECT_TRUE(stdfs::is_symlink(t / "app/renamed.txt"));
  EXPECT_TRUE(stdfs::exists(t / "app/real.txt"));
  EXPECT_EQ(message(s.rename(t / "app/real.txt", t / "outside/real.txt")), "That path is outside the open workspace.");
}

TEST(PasteName, CopyNamesKeepTheExtension) {
  TempTree t;
  struct Case {
    std::vector<const char*> present;
    const char* name;
    const char* chosen;
  };
  const Case cases[] = {
      {{}, "notes.txt", "notes.txt"},
      {{"notes.txt"}, "notes.txt", "notes copy.txt"},
      {{"notes.txt", "notes copy.txt"}, "notes.txt", "notes copy 2.txt"},
      {{"notes.txt", "notes copy.txt", "notes copy 2.txt"}, "notes.txt", "notes copy 3.txt"},
      {{".env"}, ".env", ".env copy"},
      {{".env.local"}, ".env.local", ".env.local copy"},
      {{"build"}, "build", "build copy"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar copy.gz"},
      {{"notes."}, "notes.", "notes copy."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto folder = t.dir("case" + std::to_string(n++));
    for (auto p : c.present) std::ofstream(folder / p);
    EXPECT_EQ(paste_name(folder, c.name), c.chosen) << c.name;
  }
}

TEST(PasteName, PastTheLastNumberAFreshOneIsUsed) {
  TempTree t;
  std::ofstream(t / "a.txt");
  std::ofstream(t / "a copy.txt");
  for (int i = 2; i <= 500; ++i) std::ofstream(t / ("a copy " + std::to_string(i) + ".txt"));
  const auto chosen = paste_name(t.root(), "a.txt");
  EXPECT_TRUE(chosen.starts_with("a copy ")) << chosen;
  EXPECT_TRUE(chosen.ends_with(".txt")) << chosen;
  EXPECT_FALSE(stdfs::exists(t / chosen));
}

}  // namespace
}  // namespace tovran::fs::service

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "tovran-fs/service.hpp"
#include "tovran-fs/test_tree.hpp"

namespace tovran::fs::service {
namespace {

using testing::slurp;
using testing::TempTree;
namespace stdfs = std::filesystem;
using Paths = std::vector<stdfs::path>;

class Paste : public ::testing::Test {
 protected:
  Paste() {
    t.dir("app/dest");
    t.dir("outside");
    s.set_roots({t / "app"});
  }
  TempTree t;
  FileService s;
};

TEST_F(Paste, CopiesUnderFreeNamesIntoTheFolder) {
  t.file("app/notes.txt", "n");
  const auto once = s.paste({t / "app/notes.txt"}, t / "app", false);
  const auto twice = s.paste({t / "app/notes.txt", t / "app/notes.txt"}, t / "app", false);
  EXPECT_FALSE(once.error);
  EXPECT_EQ(once.created, (Paths{t / "app/notes copy.txt"}));
  EXPECT_EQ(twice.created, (Paths{t / "app/notes copy 2.txt", t / "app/notes copy 3.txt"}));
  EXPECT_EQ(slurp(t / "app/notes copy 3.txt"), "n");
}

TEST_F(Paste, CopiesTreesWithModesAndLinksAsLinks) {
  const auto tool = t.file("outside/pkg/bin/tool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0751);
  t.link("outside/pkg/dangling", "does/not/exist");
  t.file("outside/pkg/.hidden", "h");
  const auto r = s.paste({t / "outside/pkg"}, t / "app/dest", false);  // copy sources may lie anywhere
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.created, (Paths{t / "app/dest/pkg"}));
  EXPECT_EQ(slurp(t / "app/dest/pkg/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(stdfs::status(t / "app/dest/pkg/bin/tool").permissions(), stdfs::perms(0751));
  EXPECT_EQ(stdfs::read_symlink(t / "app/dest/pkg/dangling"), "does/not/exist");
  EXPECT_EQ(slurp(t / "app/dest/pkg/.hidden"), "h");
}

TEST_F(Paste, MovesAndStopsAtTheFirstFailureKeepingWhatWasDone) {
  t.file("app/one.txt", "1");
  t.file("outside/two.txt", "2");
  t.file("app/three.txt", "3");
  const auto r = s.paste({t / "app/one.txt", t / "outside/two.txt", t / "app/three.txt"}, t / "app/dest", true);
  EXPECT_EQ(r.created, (Paths{t / "app/dest/one.txt"}));
  EXPECT_EQ(r.error, "two.txt is outside the open workspace, so it cannot be moved.");
  EXPECT_TRUE(stdfs::exists(t / "app/dest/one.txt"));
  EXPECT_TRUE(stdfs::exists(t / "app/three.txt"));
}

TEST_F(Paste, MovingIntoItsOwnFolderLeavesItThere) {
  t.file("app/dest/here.txt", "h");
  const auto r = s.paste({t / "app/dest/here.txt"}, t / "app/dest/", true);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.created, (Paths{t / "app/dest/here.txt"}));
  EXPECT_FALSE(stdfs::exists(t / "app/dest/here copy.txt"));
}

TEST_F(Paste, ATrailingSeparatorNamesTheEntryItself) {
  t.dir("app/dest/sub");
  t.dir("app/real");
  t.link("app/linkdir", t / "app/real");
  const auto moved = s.paste({(t / "app/dest/sub").string() + "/"}, t / "app/dest", true);
  EXPECT_EQ(moved.created, (Paths{(t / "app/dest/sub").string() + "/"}));
  EXPECT_FALSE(stdfs::exists(t / "app/dest/sub copy"));
  const auto copied = s.paste({(t / "app/linkdir").string() + "/"}, t / "app/dest", false);
  ASSERT_FALSE(copied.error) << *copied.error;
  EXPECT_TRUE(stdfs::is_symlink(t / "app/dest/linkdir"));
}

TEST_F(Paste, MovingNeverReplacesWhatIsThere) {
  t.file("app/same.txt", "moved");
  t.file("app/dest/same.txt", "kept");
  const auto r = s.paste({t / "app/same.txt"}, t / "app/dest", true);
  EXPECT_EQ(r.created, (Paths{t / "app/dest/same copy.txt"}));
  EXPECT_EQ(slurp(t / "app/dest/same.txt"), "kept");
  EXPECT_EQ(slurp(t / "app/dest/same copy.txt"), "moved");
}

TEST_F(Paste, RefusesAFolderIntoItselfAlsoThroughALink) {
  t.dir("app/tree/sub");
  t.link("app/shortcut", t / "app/tree/sub");
  for (const auto& target : {t / "app/tree", t / "app/tree/sub", t / "app/shortcut"}) {
    for (bool move : {false, true}) {
      t.file("app/first.txt", "f");  // the source handled before the refused one
      const auto r = s.paste({t / "app/first.txt", t / "app/tree"}, target, move);
      EXPECT_EQ(r.error, "Cannot paste tree into itself.") << target << move;
      EXPECT_EQ(r.created.size(), 1u);
    }
  }
}

TEST_F(Paste, RefusesWhatCannotBeCopiedSafely) {
  ::mkfifo((t / "outside/fifo").c_str(), 0600);
  t.dir("outside/box");
  ::mkfifo((t / "outside/box/fifo").c_str(), 0600);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto sock_path = (t / "outside/sock").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    stdfs::path source;
    const char* error;
  };
  const Case cases[] = {
      {t / "outside/fifo", "fifo is not a file, folder or link, so it cannot be copied."},
      {"/dev/zero", "zero is not a file, folder or link, so it cannot be copied."},
      {t / "outside/sock", "sock is not a file, folder or link, so it cannot be copied."},
      {t / "outside/box", "fifo is not a file, folder or link, so it cannot be copied."},
  };
  for (const auto& c : cases) EXPECT_EQ(s.paste({c.source}, t / "app/dest", false).error, c.error) << c.source;
  ::close(sock);
}

TEST_F(Paste, TargetAndSourceProblems) {
  t.file("app/file.txt", "f");
  struct Case {
    stdfs::path source;
    stdfs::path target;
    const char* error;
  };
  const Case cases[] = {
      {t / "app/file.txt", t / "outside", "That path is outside the open workspace."},
      {t / "app/file.txt", t / "app/gone", "That folder no longer exists."},
      {t / "app/file.txt", t / "app/file.txt", "That is not a folder."},
      {t / "app/missing.txt", t / "app/dest", "missing.txt no longer exists."},
  };
  for (const auto& c : cases) {
    const auto r = s.paste({c.source}, c.target, false);
    EXPECT_EQ(r.error, c.error) << c.source << " -> " << c.target;
    EXPECT_TRUE(r.created.empty());
  }
}

}  // namespace
}  // namespace tovran::fs::service

// The watcher over real inotify, on temporary trees and real git operations.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <set>

#include "tovran-fs/notify.hpp"
#include "tovran-fs/test_tree.hpp"
#include "tovran-fs/watcher.hpp"

namespace tovran::fs::watcher {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;
namespace stdfs = std::filesystem;

// Collects batches until `wanted` has been seen or the time is up; gives every path seen.
std::set<stdfs::path> collect(Watcher& w, const std::set<stdfs::path>& wanted, std::chrono::milliseconds limit = 5s) {
  std::set<stdfs::path> seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto batch = w.next_batch(200ms);
    if (!batch) {
      if (std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end())) break;
      continue;
    }
    if (auto* p = std::get_if<Paths>(&*batch)) seen.insert(p->paths.begin(), p->paths.end());
  }
  return seen;
}

void git(const stdfs::path& dir, const std::string& args) {
  const std::string command = "git -C '" + dir.string() +
                              "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " + args +
                              " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::unique_ptr<Watcher> start(const stdfs::path& root) {
  auto made = Watcher::start(root);
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

TEST(Inotify, ReportsWritesAndFilesInFoldersThatArriveLater) {
  TempTree t;
  t.dir("app/src");
  t.file("staging/pkg/deep/inner.txt", "x");
  auto w = start(t / "app");
  t.file("app/src/a.ts", "a");
  // Written right after the folder appears, before its watch can exist.
  t.file("app/new/deeper/b.ts", "b");
  stdfs::rename(t / "staging/pkg", t / "app/pkg");
  const std::set<stdfs::path> wanted = {t / "app/src/a.ts", t / "app/new", t / "app/new/deeper/b.ts", t / "app/pkg",
                                        t / "app/pkg/deep/inner.txt"};
  auto seen = collect(*w, wanted);
  for (const auto& p : wanted) EXPECT_TRUE(seen.count(p)) << p;

  // The moved-in folder is watched under its new name.
  t.file("app/pkg/deep/later.txt", "y");
  seen = collect(*w, {t / "app/pkg/deep/later.txt"});
  EXPECT_TRUE(seen.count(t / "app/pkg/deep/later.txt"));
}

TEST(Inotify, FoldersMovedWithinTheTreeAreFollowed) {
  TempTree t;
  t.dir("app/old/sub");
  auto w = start(t / "app");
  stdfs::rename(t / "app/old", t / "app/renamed");
  collect(*w, {t / "app/renamed"});
  t.file("app/renamed/sub/x.txt", "x");
  const auto seen = collect(*w, {t / "app/renamed/sub/x.txt"});
  EXPECT_TRUE(seen.count(t / "app/renamed/sub/x.txt"));
  EXPECT_FALSE(seen.count(t / "app/old/sub/x.txt"));
}

TEST(Inotify, AMissingRootIsAnErrorText) {
  TempTree t;
  auto made = Watcher::start(t / "missing");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "No path was found. about " + (t / "missing").string());
}

TEST(Inotify, NoiseBelowTheRootIsQuietButAWorkspaceInsideBuildIsNot) {
  TempTree t;
  t.dir("build/app/node_modules/pkg");
  auto w = start(t / "build/app");
  t.file("build/app/node_modules/pkg/index.js", "x");
  t.file("build/app/main.js", "x");
  const auto seen = collect(*w, {t / "build/app/main.js"});
  EXPECT_TRUE(seen.count(t / "build/app/main.js"));
  EXPECT_FALSE(seen.count(t / "build/app/node_modules/pkg/index.js"));
}

TEST(Inotify, GitOperationsReportHeadRefsAndIndexOnly) {
  TempTree t;
  const auto repo = t.dir("repo");
  git(repo, "init -q");
  t.file("repo/a.txt", "a");
  git(repo, "add a.txt");
  git(repo, "commit -q -m first");
  auto w = start(repo);
  git(repo, "checkout -q -b feature");
  t.file("repo/a.txt", "changed");
  git(repo, "commit -q -am second");
  const auto seen = collect(*w, {repo / ".git/HEAD", repo / ".git/refs/heads/feature", repo / ".git/index"});
  for (auto rel : {".git/HEAD", ".git/refs/heads/feature", ".git/index", "a.txt"})
    EXPECT_TRUE(seen.count(repo / rel)) << rel;
  for (const auto& p : seen) {
    const auto s = p.string();
    EXPECT_EQ(s.find("/objects/"), std::string::npos) << s;
    EXPECT_EQ(s.find("/logs/"), std::string::npos) << s;
    // Lock files directly in the git folder are internals; below refs everything counts.
    if (p.parent_path() == repo / ".git") {
      EXPECT_FALSE(s.ends_with(".lock")) << s;
    }
  }
}

TEST(Inotify, ALinkedWorktreeReportsItsGitChangesUnderItsGitFile) {
  TempTree t;
  const auto repo = t.dir("main");
  git(repo, "init -q");
  t.file("main/a.txt", "a");
  git(repo, "add a.txt");
  git(repo, "commit -q -m first");
  git(repo, "worktree add -q -b wt ../wt");
  const auto wt = t / "wt";
  auto w = start(wt);
  t.file("wt/a.txt", "changed in the worktree");
  git(wt, "commit -q -am second");
  auto seen = collect(*w, {wt / ".git", wt / "a.txt"});
  EXPECT_TRUE(seen.count(wt / ".git"));
  EXPECT_TRUE(seen.count(wt / "a.txt"));
  for (const auto& p : seen) EXPECT_TRUE(p.string().starts_with(wt.string())) << p;
  // A branch made in the main checkout moves the shared refs.
  git(repo, "branch other");
  seen = collect(*w, {wt / ".git"});
  EXPECT_TRUE(seen.count(wt / ".git"));
}

// Runs in a user namespace of its own whose watch limit is tiny, so the limit can be reached
// without touching the machine's.
TEST(Inotify, RunningOutOfWatchesIsAnErrorText) {
  if (std::getenv("TOVRAN_WATCH_LIMIT_CHILD") == nullptr) {
    const auto self = stdfs::read_symlink("/proc/self/exe").string();
    const std::string command =
        "TOVRAN_WATCH_LIMIT_CHILD=1 unshare -Ur sh -c 'echo 3 > /proc/sys/user/max_inotify_watches && exec \"$0\" "
        "--gtest_filter=Inotify.RunningOutOfWatchesIsAnErrorText' '" + self + "' >/dev/null 2>&1";
    if (std::system("unshare -Ur sh -c 'echo 3 > /proc/sys/user/max_inotify_watches' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no user namespace with a watch limit of its own here";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return;
  }
  TempTree t;
  // Noise folders take no watches: root, src and .git fit within the limit of 3.
  for (auto rel : {"fits/src", "fits/.git/objects/12", "fits/.git/objects/34", "fits/node_modules/a/b",
                   "fits/node_modules/c", "fits/build/x"})
    t.dir(rel);
  EXPECT_TRUE(Watcher::start(t / "fits"));
  for (int i = 0; i < 6; ++i) t.dir("app/d" + std::to_string(i));
  auto made = Watcher::start(t / "app");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(),
            "The system limit on watched folders (fs.inotify.max_user_watches) was reached (os error 28) about " +
                (t / "app").string());

  // After the start: new folders that find no watch are not ignored. The host hears why, and a
  // bulk batch has it list the tree again.
  t.dir("grow");
  auto w = start(t / "grow");
  for (int i = 0; i < 6; ++i) t.file("grow/d" + std::to_string(i) + "/f.txt", "x");
  std::optional<Bulk> bulk;
  for (int i = 0; i < 25 && !bulk; ++i) {
    auto batch = w->next_batch(200ms);
    if (batch && std::holds_alternative<Bulk>(*batch)) bulk = std::get<Bulk>(*batch);
  }
  ASSERT_TRUE(bulk);
  ASSERT_TRUE(bulk->error);
  EXPECT_TRUE(bulk->error->starts_with("The system limit on watched folders (fs.inotify.max_user_watches)"))
      << *bulk->error;
}

// Holds its first notification until released, so the kernel queue can overflow meanwhile.
class BlockingHandler final : public notify::Handler {
 public:
  BlockingHandler(std::latch& release, std::atomic<bool>& overflowed) : release_(release), overflowed_(overflowed) {}
  void handle(notify::Notification n) override {
    if (!first_done_) {
      first_done_ = true;
      release_.wait();
    }
    if (auto* e = std::get_if<notify::Event>(&n); e && e->lost) overflowed_ = true;
  }

 private:
  std::latch& release_;
  std::atomic<bool>& overflowed_;
  bool first_done_ = false;
};

TEST(Inotify, AnOverflowedQueueMarksChangesAsLost) {
  TempTree t;
  std::latch release(1);
  std::atomic<bool> overflowed{false};
  auto made = notify::make_notifier(std::make_unique<BlockingHandler>(release, overflowed));
  ASSERT_TRUE(made);
  ASSERT_FALSE((*made)->watch(t.root(), true));
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limit_file >> limit;
  for (int i = 0; i < limit + 100; ++i) std::ofstream(t / "f", std::ios::app) << 'x';
  release.count_down();
  for (int i = 0; i < 100 && !overflowed; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(overflowed);
}

}  // namespace
}  // namespace tovran::fs::watcher

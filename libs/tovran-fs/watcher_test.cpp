#include "tovran-fs/watcher.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "tovran-fs/test_tree.hpp"

namespace tovran::fs::watcher {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;
namespace stdfs = std::filesystem;
using Paths_ = std::vector<stdfs::path>;

// Stands in for the platform notifier: records what is watched and lets the test deliver
// notifications by hand.
struct FakeHub {
  std::mutex mutex;
  notify::Handler* handler = nullptr;
  std::vector<std::pair<stdfs::path, bool>> watched;
  std::optional<stdfs::path> refuse;  // a watch of this path fails

  void event(Paths_ paths, bool lost = false) { handler->handle(notify::Event{std::move(paths), lost}); }
  void failure() { handler->handle(notify::Failure{"no watch left"}); }
};

class FakeNotifier final : public notify::Notifier {
 public:
  FakeNotifier(std::shared_ptr<FakeHub> hub, std::unique_ptr<notify::Handler> handler)
      : hub_(std::move(hub)), handler_(std::move(handler)) {
    hub_->handler = handler_.get();
  }
  std::optional<std::string> watch(const stdfs::path& folder, bool recursive, notify::Descend) override {
    std::lock_guard lock(hub_->mutex);
    if (hub_->refuse == folder) return "No path was found. about " + folder.string();
    hub_->watched.emplace_back(folder, recursive);
    return std::nullopt;
  }

 private:
  std::shared_ptr<FakeHub> hub_;
  std::unique_ptr<notify::Handler> handler_;
};

notify::MakeNotifier fake(std::shared_ptr<FakeHub> hub) {
  return [hub](std::unique_ptr<notify::Handler> handler) -> notify::Made {
    return std::make_unique<FakeNotifier>(hub, std::move(handler));
  };
}

std::unique_ptr<Watcher> start_fake(const stdfs::path& root, const std::shared_ptr<FakeHub>& hub,
                                    std::chrono::milliseconds window = WINDOW) {
  auto made = Watcher::with_notifier(root, window, fake(hub));
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

Paths_ paths_of(const std::optional<Change>& change) {
  if (!change) return {{"(no batch)"}};
  if (auto* p = std::get_if<Paths>(&*change)) return p->paths;
  return {{"(bulk)"}};
}

TEST(IsInteresting, NoiseAndGitInternalsBelowTheRootAreDropped) {
  struct Case {
    const char* path;
    bool interesting;
  };
  const Case cases[] = {
      {"src/a.ts", true},
      {"node_modules", true},
      {"node_modules/x/index.js", false},
      {"packages/web/dist/bundle.js", false},
      {".git/HEAD", true},
      {".git/index", true},
      {".git/refs/heads/main", true},
      {".git/MERGE_HEAD", true},
      {".git/objects/12/abcd", false},
      {".git/index.lock", false},
      {".git/COMMIT_EDITMSG", false},
      {".git/logs/HEAD", false},
      {"Build/x", true},
      {"a.txt", true},
      {"src/.tovran-save-42-7", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_interesting(c.path), c.interesting) << c.path;
}

TEST(Debounce, OneBatchPerQuietWindowWithDistinctPathsInOrder) {
  auto hub = std::make_shared<FakeHub>();
  auto w = start_fake("/w/app", hub, 500ms);
  hub->event({"/w/app/b.txt", "/w/app/a/c.txt"});
  hub->event({"/w/app/b.txt", "/w/app//a.c", "/w/app/./a/"});
  EXPECT_FALSE(w->next_batch(100ms));  // still inside the window
  EXPECT_EQ(paths_of(w->next_batch(2s)), (Paths_{"/w/app/a", "/w/app/a/c.txt", "/w/app/a.c", "/w/app/b.txt"}));
  EXPECT_FALSE(w->next_batch(0ms));
}

TEST(Debounce, ASteadyStreamHoldsTheBatchBack) {
  auto hub = std::make_shared<FakeHub>();
  auto w = start_fake("/w/app", hub, 400ms);
  for (int i = 0; i < 12; ++i) {
    hub->event({"/w/app/f" + std::to_string(i)});
    if (i % 3 == 1) hub->event({"/w/app/node_modules/x"});  // dropped notifications move the deadline too
    EXPECT_FALSE(w->next_batch(50ms)) << i;
  }
  EXPECT_EQ(paths_of(w->next_batch(2s)).size(), 12u);
  EXPECT_FALSE(w->next_batch(500ms));
}

TEST(Debounce, BulkPastTheThresholdCountsEveryAcceptedNotification) {
  struct Case {
    int notifications;
    bool same_file;
    std::variant<std::size_t, Bulk> expected;  // number of paths, or the bulk count
  };
  const Case cases[] = {
      {256, false, std::size_t{256}},
      {256, true, std::size_t{1}},
      {257, true, Bulk{257, std::nullopt}},
      {300, false, Bulk{300, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto hub = std::make_shared<FakeHub>();
    auto w = start_fake("/w/app", hub, 300ms);
    for (int i = 0; i < c.notifications; ++i) {
      hub->event({c.same_file ? stdfs::path("/w/app/same") : stdfs::path("/w/app/f" + std::to_string(i))});
      hub->event({"/w/app/node_modules/dropped/and/not/counted"});
    }
    auto batch = w->next_batch(2s);
    ASSERT_TRUE(batch);
    if (auto* count = std::get_if<std::size_t>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<Paths>(*batch)) << c.notifications;
      EXPECT_EQ(std::get<Paths>(*batch).paths.size(), *count);
    } else {
      ASSERT_TRUE(std::holds_alternative<Bulk>(*batch)) << c.notifications;
      EXPECT_EQ(std::get<Bulk>(*batch).count, std::get<Bulk>(c.expected).count);
    }
  }
}

TEST(Debounce, NoiseIsJudgedOnlyBelowTheRoot) {
  auto hub = std::make_shared<FakeHub>();
  auto w = start_fake("/work/build/vendor/app/", hub, 50ms);
  hub->event({"/work/build/vendor/app/src/main.rs", "/work/build/vendor/app/target/debug/x",
              "/work/build/vendor/app/target", "/work/build/vendor/app/.git/HEAD", "/work/build/vendor/app/.git/objects/1",
              "/work/build/vendor/app", "/elsewhere/file"});
  EXPECT_EQ(paths_of(w->next_batch(2s)),
            (Paths_{"/work/build/vendor/app", "/work/build/vendor/app/.git/HEAD", "/work/build/vendor/app/src/main.rs",
                    "/work/build/vendor/app/target"}));
}

// Changes that went unseen can only be caught up by listing the tree again: a bulk batch, even
// when every notification that did arrive was dropped.
TEST(Debounce, LostChangesAndFailuresAlwaysMakeABulkBatch) {
  auto hub = std::make_shared<FakeHub>();
  auto w = start_fake("/w/app", hub, 50ms);
  const auto bulk_of = [](const std::optional<Change>& change) -> std::optional<Bulk> {
    if (!change || !std::holds_alternative<Bulk>(*change)) return std::nullopt;
    return std::get<Bulk>(*change);
  };

  hub->event({"/w/app/.git/index.lock"}, true);  // an overflow whose queued events were all dropped
  auto overflow = bulk_of(w->next_batch(2s));
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->count, PATHS_LIMIT + 1);
  EXPECT_FALSE(overflow->error);

  hub->event({"/w/app/x"});
  hub->failure();
  auto failed = bulk_of(w->next_batch(2s));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "no watch left");

  // Nothing lost carries over into the next window.
  hub->event({"/w/app/y"});
  EXPECT_EQ(paths_of(w->next_batch(2s)), (Paths_{"/w/app/y"}));
  // An event without paths that lost nothing still leads to a batch.
  hub->event({});
  EXPECT_EQ(paths_of(w->next_batch(2s)), (Paths_{""}));
}

TEST(Debounce, ReleasingTheWatcherDropsPendingChanges) {
  auto hub = std::make_shared<FakeHub>();
  auto w = start_fake("/w/app", hub, 100ms);
  hub->event({"/w/app/x"});
  std::this_thread::sleep_for(50ms);
  w.reset();  // the debounce thread ends on its own; nothing may touch the released receiver
  std::this_thread::sleep_for(150ms);
}

TEST(Watcher, FailuresToWatchTheRootAreReturned) {
  auto hub = std::make_shared<FakeHub>();
  hub->refuse = "/w/missing";
  auto made = Watcher::with_notifier("/w/missing", WINDOW, fake(hub));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "No path was found. about /w/missing");
}

TEST(LinkedGitDir, AGitFileLeadsToTheWorktreeFolderAndTheCommonRefs) {
  TempTree t;
  t.dir("main/.git/worktrees/app");
  t.dir("main/.git/refs/heads");
  t.file("main/.git/worktrees/app/commondir", "../..\n");
  t.file("app/.git", "junk line\r\ngitdir: ../main/.git/worktrees/app  \r\n");
  auto hub = std::make_shared<FakeHub>();
  auto w = start_fake(t / "app", hub, 50ms);
  EXPECT_EQ(hub->watched, (std::vector<std::pair<stdfs::path, bool>>{
                              {t / "app", true}, {t / "main/.git/refs", true}, {t / "main/.git/worktrees/app", false}}));
  hub->event({t / "main/.git/worktrees/app/HEAD", t / "main/.git/refs/heads/feature"});
  EXPECT_EQ(paths_of(w->next_batch(2s)), (Paths_{t / "app/.git"}));
  hub->event({t / "main/.git/worktrees/app/logs/HEAD", t / "main/.git/worktrees/app/ORIG_HEAD"});
  EXPECT_FALSE(w->next_batch(200ms));
}

TEST(LinkedGitDir, BrokenGitFilesMeanNoLinkedFolder) {
  TempTree t;
  t.file("no-line/.git", "nothing here\n");
  t.file("missing/.git", "gitdir: ../nowhere\n");
  t.dir("folder/.git");
  t.dir("main/.git/worktrees/x");
  t.file("no-common/.git", "gitdir: " + (t / "main/.git/worktrees/x").string());
  for (auto rel : {"no-line", "missing", "folder"}) EXPECT_FALSE(find_linked_git_dir(t / rel)) << rel;
  const auto linked = find_linked_git_dir(t / "no-common");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->refs_dir, t / "main/.git/worktrees/x/refs");
  EXPECT_EQ(linked->report_path, t / "no-common/.git");
}

TEST(LinkedGitDir, AGitFolderThatCannotBeWatchedIsDropped) {
  TempTree t;
  t.dir("main/.git/worktrees/app");
  t.file("app/.git", "gitdir: ../main/.git/worktrees/app");
  auto hub = std::make_shared<FakeHub>();
  hub->refuse = t / "main/.git/worktrees/app";
  auto w = start_fake(t / "app", hub, 50ms);
  hub->event({t / "main/.git/worktrees/app/HEAD"});
  EXPECT_FALSE(w->next_batch(200ms));
}

}  // namespace
}  // namespace tovran::fs::watcher

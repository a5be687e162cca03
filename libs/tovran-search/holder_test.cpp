#include "tovran-search/holder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "tovran-search/changes.hpp"
#include "tovran-search/searches.hpp"
#include "tovran-search/testing.hpp"

namespace tovran::search {
namespace {

using namespace tovran::search::testing;
using namespace std::chrono_literals;

// The clock is held for each test: the re-check window and the listing's age are then what the
// test's steps make them, however long a loaded machine takes between two of them.
class HolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    hold_clock(true);
  }
  void TearDown() override {
    wait_relisted();
    hold_clock(false);
    reset();
    FILE_LIMIT = 300'000;
  }

  static void reset() {
    {
      std::lock_guard lock(SLOT->mutex);
      SLOT->value = Slot{};
    }
    {
      std::lock_guard lock(PENDING->mutex);
      PENDING->value = Pending{};
    }
    std::lock_guard lock(NARROWING->mutex);
    NARROWING->value.reset();
  }

  template <class State>
  static bool slot_is() {
    std::lock_guard lock(SLOT->mutex);
    return std::holds_alternative<State>(SLOT->value.state);
  }

  static std::shared_ptr<Built> building() {
    std::lock_guard lock(SLOT->mutex);
    auto* b = std::get_if<Slot::Building>(&SLOT->value.state);
    return b ? b->built : nullptr;
  }

  // Until the slot's build has finished, whatever it became.
  static void wait_built() {
    while (const auto built = building()) {
      std::unique_lock lock(built->mutex);
      built->finished.wait(lock, [&] { return built->done; });
    }
  }

  static void wait_relisted() { RELISTING.wait(true); }

  static std::shared_ptr<const Index> use(const Roots& roots) {
    auto lookup = index_for(roots, false);
    EXPECT_EQ(lookup.kind, Lookup::Kind::use);
    return lookup.index;
  }

  // The index of a finished build for the roots.
  static std::shared_ptr<const Index> warmed(const Roots& roots) {
    search_warm(roots);
    wait_built();
    return use(roots);
  }

  static bool indexed(const std::shared_ptr<const Index>& index, const stdfs::path& p) {
    return index && index->by_path.contains(p.native());
  }
};

TEST_F(HolderTest, WarmingTwiceStartsOneBuildAndSearchesWithoutPermissionWalk) {
  TempDir dir;
  write_file(dir / "a.txt", "alpha\n");
  const Roots roots{dir.path()};
  search_warm(roots);
  const auto first = building();
  ASSERT_TRUE(first);
  search_warm(roots);
  EXPECT_EQ(building(), first);
  EXPECT_EQ(index_for(roots, false).kind, Lookup::Kind::walk);
  wait_built();
  EXPECT_TRUE(indexed(use(roots), dir / "a.txt"));
  search_warm(roots);
  EXPECT_TRUE(slot_is<Slot::Ready>());
  EXPECT_EQ(index_for({dir / "other"}, false).kind, Lookup::Kind::walk);
  EXPECT_TRUE(slot_is<Slot::Ready>());  // other roots without permission leave the index alone
}

TEST_F(HolderTest, TooManyFilesGivesUpUntilOtherRootsAreAskedFor) {
  FILE_LIMIT = 3;
  TempDir dir;
  for (int i = 0; i < 4; ++i) write_file(dir / "big" / ("f" + std::to_string(i)), "x");
  write_file(dir / "small/a", "x");
  search_warm({dir / "big"});
  wait_built();
  EXPECT_TRUE(slot_is<Slot::GivenUp>());
  search_warm({dir / "big"});
  EXPECT_TRUE(slot_is<Slot::GivenUp>());
  EXPECT_EQ(index_for({dir / "big"}, true).kind, Lookup::Kind::walk);
  EXPECT_TRUE(slot_is<Slot::GivenUp>());
  touched({(dir / "big/f0").string()});
  shaken();
  {
    std::lock_guard lock(PENDING->mutex);
    EXPECT_TRUE(PENDING->value.paths.empty());
    EXPECT_FALSE(PENDING->value.overflow);
  }
  search_warm({dir / "small"});
  EXPECT_TRUE(slot_is<Slot::Building>());
  wait_built();
  EXPECT_TRUE(slot_is<Slot::Ready>());
}

TEST_F(HolderTest, FailedRelistingOnASearchGivesUp) {
  FILE_LIMIT = 3;
  TempDir dir;
  for (int i = 0; i < 3; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
  const Roots roots{dir.path()};
  ASSERT_TRUE(warmed(roots));
  write_file(dir / "f3", "x");
  shaken();
  EXPECT_EQ(index_for(roots, true).kind, Lookup::Kind::walk);
  EXPECT_TRUE(slot_is<Slot::GivenUp>());
}

TEST_F(HolderTest, PendingPathsDecideBetweenNoPartialAndFullRefresh) {
  TempDir dir;
  write_file(dir / "a.txt", "alpha\n");
  const Roots roots{dir.path()};
  const auto start = warmed(roots);
  ASSERT_TRUE(start);

  struct Case {
    const char* name;
    std::vector<std::string> touched;
    enum { same, partial, full } expect;
  };
  write_file(dir / "node_modules/x.js", "x");
  write_file(dir / ".cache/y", "y");
  write_file(dir / "new.txt", "new");
  const Case cases[] = {
      {"noise, hidden and outside paths never refresh",
       {(dir / "node_modules/x.js").string(), (dir / ".cache/y").string(), "/elsewhere/z.txt"},
       Case::same},
      {"a known file refreshes partially", {(dir / "a.txt").string()}, Case::partial},
      {"an unknown file lists again", {(dir / "new.txt").string()}, Case::full},
  };
  auto previous = start;
  for (const auto& c : cases) {
    advance_clock(1ms);  // a new listing bears a later time than the last (the window lasts)
    touched(c.touched);
    const auto now_index = use(roots);
    switch (c.expect) {
      case Case::same: EXPECT_EQ(now_index, previous) << c.name; break;
      case Case::partial:
        EXPECT_NE(now_index, previous) << c.name;
        EXPECT_EQ(now_index->listed_at, previous->listed_at) << c.name;
        break;
      case Case::full:
        EXPECT_TRUE(indexed(now_index, dir / "new.txt")) << c.name;
        EXPECT_NE(now_index->listed_at, previous->listed_at) << c.name;
        break;
    }
    previous = now_index;
  }
  EXPECT_FALSE(indexed(previous, dir / "node_modules/x.js"));
}

TEST_F(HolderTest, ChangesReportedDuringABuildCountButNotThoseBeforeIt) {
  TempDir dir;
  write_file(dir / "a.txt", "alpha\n");
  write_file(dir / "b.txt", "beta\n");
  const Roots roots{dir.path()};
  {
    std::lock_guard lock(SLOT->mutex);
    SLOT->value.state = Slot::Ready{{dir / "old"}, now(), now(), nullptr};
  }
  touched({(dir / "a.txt").string()});  // recorded for the old index, dropped by the build start
  search_warm(roots);
  {
    std::lock_guard lock(PENDING->mutex);
    EXPECT_TRUE(PENDING->value.paths.empty());
  }
  touched({(dir / "b.txt").string()});
  wait_built();
  {
    std::lock_guard lock(PENDING->mutex);
    EXPECT_EQ(PENDING->value.paths, (std::vector<stdfs::path>{dir / "b.txt"}));
  }
  const auto built = [&] {
    std::lock_guard lock(SLOT->mutex);
    return std::get<Slot::Ready>(SLOT->value.state).index;
  }();
  const auto fresh = use(roots);
  EXPECT_NE(fresh, built);  // the pending path was applied
  std::lock_guard lock(PENDING->mutex);
  EXPECT_TRUE(PENDING->value.paths.empty());
}

TEST_F(HolderTest, RecheckWindowAndBackgroundRelisting) {
  TempDir dir;
  write_file(dir / "a.txt", "alpha\n");
  const Roots roots{dir.path()};
  const auto first = warmed(roots);
  ASSERT_TRUE(first);

  // Changed on disk but never reported: inside the window the index is used as it is.
  write_file(dir / "a.txt", "alphabet soup\n");
  stdfs::last_write_time(dir / "a.txt", stdfs::file_time_type(std::chrono::seconds(5'000'000)));
  EXPECT_EQ(use(roots), first);
  advance_clock(600ms);
  const auto rechecked = use(roots);
  EXPECT_NE(rechecked, first);
  EXPECT_EQ(rechecked->listed_at, first->listed_at);

  // A new file nobody reported shows up once the listing is old and re-listed in the background.
  write_file(dir / "unreported.txt", "u");
  advance_clock(2100ms);
  use(roots);
  wait_relisted();
  const auto relisted = use(roots);
  EXPECT_TRUE(indexed(relisted, dir / "unreported.txt"));

  // A re-listing that finds nothing new keeps the index itself and counts as a listing: the next
  // comes only once that one has aged.
  advance_clock(2100ms);
  EXPECT_EQ(use(roots), relisted);
  wait_relisted();
  EXPECT_EQ(use(roots), relisted);
  EXPECT_FALSE(RELISTING.load());
  write_file(dir / "later.txt", "l");
  advance_clock(1000ms);
  use(roots);
  EXPECT_FALSE(RELISTING.load());
  EXPECT_FALSE(indexed(use(roots), dir / "later.txt"));
  advance_clock(1200ms);
  use(roots);
  wait_relisted();
  EXPECT_TRUE(indexed(use(roots), dir / "later.txt"));
}

// A change to an ignore file changes which files count. Saved through the file service or seen
// by a watcher, it is reported and rules the very next search, inside the re-check window too;
// unreported, it is found with the window's re-check, as a changed entry is, and inside the
// window the index is used as it is (no rule file is looked at). Whichever file changed and
// however it was written, the listing then matches a fresh build. Other changes leave it alone.
TEST_F(HolderTest, AnIgnoreFileChangeReachesTheNextSearch) {
  TempHome home;
  TempDir dir;
  const auto repo = dir / "repo";
  make_ignore_fixture(repo, home.path());
  const Roots roots{repo};
  ASSERT_TRUE(warmed(roots));

  const auto listed = [](const Index& index) {
    std::set<std::string> out;
    for (const auto& e : index.entries) out.insert(e.relative);
    return out;
  };
  const auto replace = [](const stdfs::path& path, std::string_view content) {
    write_file(path.string() + ".new", content);
    stdfs::rename(path.string() + ".new", path);
  };
  enum How { reported, unreported, relisted };
  struct Case {
    const char* name;
    How how;
    std::function<void()> change;
    std::vector<stdfs::path> paths;  // reported once changed
    const char* now_ignored;         // a file the change hides ("" for none)
    const char* now_listed;          // a file the change brings back ("" for none)
  };
  const std::string root_rules = read_file(repo / ".gitignore");
  const Case cases[] = {
      {"root rules saved", reported, [&] { write_file(repo / ".gitignore", root_rules + "*.c\n"); },
       {repo / ".gitignore"}, "src/main.c", ""},
      {"root rules saved through a link to the root", reported,
       [&] {
         stdfs::create_directory_symlink(repo, dir / "alias");
         write_file(dir / "alias/.gitignore", root_rules + "*.c\nkeep.log\n");
       },
       {dir / "alias/.gitignore"}, "keep.log", ""},
      {"root rules replaced by a rename", unreported, [&] { replace(repo / ".gitignore", root_rules); }, {}, "",
       "src/main.c"},
      {"nested rules removed", unreported, [&] { stdfs::remove(repo / "sub/.gitignore"); }, {}, "", "sub/n.txt"},
      {"rules made in a folder that had none", reported, [&] { write_file(repo / "deep/.gitignore", "y.txt\n"); },
       {repo / "deep/.gitignore"}, "deep/y.txt", ""},
      {"rules made in a folder that had none, found by the next listing", relisted,
       [&] {
         write_file(repo / "src/.gitignore", "main.c\n");
         advance_clock(2100ms);
         use(roots);
         wait_relisted();
       },
       {}, "src/main.c", ""},
      {"rules of a nested repository", unreported, [&] { write_file(repo / "nested/.gitignore", "n.txt\n"); }, {},
       "nested/n.txt", "nested/only-nested.txt"},
      {"info/exclude", reported, [&] { write_file(repo / ".git/info/exclude", "a.txt\n"); },
       {repo / ".git/info/exclude"}, "a.txt", "by-info.txt"},
      {"global excludes, outside the roots", reported,
       [&] { write_file(home.path() / ".config/git/ignore", "q12.txt\n"); }, {home.path() / ".config/git/ignore"},
       "q12.txt", "x.global"},
      // Saved under another spelling than the one the rules were read through, a rule file is
      // still told apart from an ordinary file: by no name it has.
      {"rules made in a folder that had none, saved through a link to the folder", reported,
       [&] {
         stdfs::create_directory_symlink(repo / "docs/sub", dir / "docs-link");
         write_file(dir / "docs-link/.gitignore", "b.tmp\n");
       },
       {dir / "docs-link/.gitignore"}, "docs/sub/b.tmp", ""},
      {"git configuration names another excludes file", reported,
       [&] {
         write_file(home.path() / "my-excludes", "q12.txt\nd-class.txt\n");
         write_file(home.path() / ".gitconfig", read_file(home.path() / ".gitconfig") + "[core]\n\texcludesFile = ~/my-excludes\n");
       },
       {home.path() / ".gitconfig"}, "d-class.txt", ""},
      {"that excludes file saved through a link to its folder", reported,
       [&] {
         stdfs::create_directory_symlink(home.path(), dir / "home-link");
         write_file(dir / "home-link/my-excludes", "q12.txt\n");
       },
       {dir / "home-link/my-excludes"}, "", "d-class.txt"},
      {"an .ignore file where none was", unreported, [&] { write_file(repo / ".ignore", "lib/genx\n"); }, {},
       "lib/genx", ""},
      {"the same length written again at once", reported, [&] { write_file(repo / ".ignore", "keep.log\n"); },
       {repo / ".ignore"}, "keep.log", "lib/genx"},
      {"the same length written again at once, unreported", unreported,
       [&] { write_file(repo / ".ignore", "lib/genx\n"); }, {}, "lib/genx", "keep.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = use(roots);
    c.change();
    if (c.how == reported) {
      std::vector<std::string> paths;
      for (const auto& p : c.paths) paths.push_back(p.string());
      touched(paths);
    } else if (c.how == unreported) {
      EXPECT_EQ(use(roots), before);
      advance_clock(600ms);
    }
    const auto served = use(roots);
    ASSERT_TRUE(served);
    const auto fresh = Index::build(roots, 1000, INDEX_BUDGET, Cancel());
    ASSERT_TRUE(fresh);
    const auto files = listed(*served);
    EXPECT_EQ(files, listed(*fresh));
    if (*c.now_ignored) {
      EXPECT_FALSE(files.contains(c.now_ignored));
    }
    if (*c.now_listed) {
      EXPECT_TRUE(files.contains(c.now_listed));
    }
    // Nothing changed since: the re-check does not take the rules for changed again (a new
    // listing would bear a later time).
    advance_clock(600ms);
    EXPECT_EQ(use(roots)->listed_at, served->listed_at);
  }

  // An ordinary file written, or a new one made, is no change of rules: no listing for them.
  const auto before = use(roots);
  write_file(repo / "a.txt", "changed, not reported\n");
  write_file(repo / "src/new.c", "new\n");
  advance_clock(600ms);
  EXPECT_EQ(use(roots)->listed_at, before->listed_at);
}

// Past the window a text search checks the entries while it searches them; it must answer as a
// refresh before the search would, and leave the refreshed index for the next search.
TEST_F(HolderTest, ASearchThatChecksAsItGoesSeesEveryKindOfChange) {
  TempDir dir;
  const auto root = dir / "root";
  const auto stamp = stdfs::file_time_type(std::chrono::seconds(5'000'000));
  struct Case {
    const char* file;
    const char* change;
    bool found;  // holds "omega" afterwards
  };
  const Case cases[] = {
      {"same.txt", "untouched", false},
      {"edited.txt", "rewritten in place, same size, new time, unreported", true},
      {"reported.txt", "rewritten with the same size and time, reported", true},
      {"deleted.txt", "deleted", false},
      {"linked.txt", "replaced by a link to a file outside", false},
      {"grown.txt", "grown past the largest searchable size", false},
  };
  for (const auto& c : cases) {
    write_file(root / c.file, "alpha\n");
    stdfs::last_write_time(root / c.file, stamp);
  }
  write_file(dir / "outside.txt", "omega\n");
  const Roots roots{root};
  ASSERT_TRUE(warmed(roots));

  write_file(root / "edited.txt", "omega\n");
  write_file(root / "reported.txt", "omega\n");
  stdfs::last_write_time(root / "reported.txt", stamp);
  touched({(root / "reported.txt").string()});
  stdfs::remove(root / "deleted.txt");
  stdfs::remove(root / "linked.txt");
  stdfs::create_symlink(dir / "outside.txt", root / "linked.txt");
  write_file(root / "grown.txt", "omega\n" + std::string(MAX_FILE_SIZE, 'x'));
  advance_clock(600ms);

  TextSearchOptions o;
  o.query = "omega";
  const auto outcome = warm_search_text(roots, o, Cancel());
  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (c.found) expected.push_back(c.file);
  std::vector<std::string> got;
  for (const auto& r : outcome.results) got.push_back(r.relative);
  EXPECT_EQ(got, expected);

  // The index the check made serves the next search inside the window, with the same answers.
  const auto index = use(roots);
  for (const auto& c : cases) {
    const bool kept = indexed(index, root / c.file);
    EXPECT_EQ(kept, std::string(c.file) != "deleted.txt" && std::string(c.file) != "linked.txt") << c.change;
  }
  const auto again = index->search_text(o, nullptr, Cancel()).first;
  got.clear();
  for (const auto& r : again.results) got.push_back(r.relative);
  EXPECT_EQ(got, expected);
  std::lock_guard lock(PENDING->mutex);
  EXPECT_TRUE(PENDING->value.paths.empty());
}

// A check whose index another refresh replaced meanwhile stores nothing, and the changes it was
// handed wait for the next refresh instead of being lost.
TEST_F(HolderTest, ACheckOvertakenByAnotherRefreshHandsItsChangesBack) {
  TempDir dir;
  write_file(dir / "a.txt", "alpha\n");
  const Roots roots{dir.path()};
  ASSERT_TRUE(warmed(roots));
  touched({(dir / "a.txt").string()});
  advance_clock(600ms);
  const auto check = index_for(roots, false, true);
  ASSERT_EQ(check.kind, Lookup::Kind::check);
  EXPECT_EQ(check.touched, (std::vector<stdfs::path>{dir / "a.txt"}));
  TextSearchOptions o;
  o.query = "alpha";
  const auto checked = check.index->search_text_checking(o, nullptr, check.touched, Cancel());
  EXPECT_EQ(checked.outcome.file_count, 1u);

  // Another refresh finds a change of its own and stores its index before the check settles.
  write_file(dir / "a.txt", "alphabet\n");
  stdfs::last_write_time(dir / "a.txt", stdfs::file_time_type(std::chrono::seconds(5'000'000)));
  advance_clock(600ms);
  const auto other = use(roots);
  ASSERT_NE(other, check.index);
  settle(check, checked.seen);
  {
    std::lock_guard lock(SLOT->mutex);
    EXPECT_EQ(std::get<Slot::Ready>(SLOT->value.state).index, other);
  }
  std::lock_guard lock(PENDING->mutex);
  EXPECT_EQ(PENDING->value.paths, (std::vector<stdfs::path>{dir / "a.txt"}));
}

TEST_F(HolderTest, TheSearchThatStartsABuildOrFindsOneRunningWalksAndTheNextUsesTheIndex) {
  TempDir dir;
  write_file(dir / "a.txt", "alpha\n");
  write_file(dir / "b.txt", "beta alpha\n");
  const auto stamp = stdfs::file_time_type(std::chrono::seconds(5'000'000));
  stdfs::last_write_time(dir / "a.txt", stamp);
  const Roots roots{dir.path()};
  TextSearchOptions o;
  o.query = "alpha";
  // A build for these roots that never ends while the test looks: a search must not wait for it.
  const auto running = std::make_shared<Built>();
  running->claimed = true;  // as if the build thread had taken it up: nothing builds it here
  {
    std::lock_guard lock(SLOT->mutex);
    SLOT->value.state = Slot::Building{roots, running};
  }
  EXPECT_EQ(index_for(roots, true).kind, Lookup::Kind::walk);
  const auto walked = warm_search_text(roots, o, Cancel());
  EXPECT_EQ(walked.file_count, 2u);
  EXPECT_EQ(walked.files_scanned, 2u);
  EXPECT_EQ(building(), running);

  // The first search after an empty slot starts the build and walks; the next one uses the index.
  reset();
  EXPECT_EQ(warm_search_text(roots, o, Cancel()).file_count, 2u);
  EXPECT_TRUE(slot_is<Slot::Building>() || slot_is<Slot::Ready>());
  wait_built();
  // Changed on disk with the same size and time and never reported: only the index still says "alpha".
  write_file(dir / "a.txt", "gamma\n");
  stdfs::last_write_time(dir / "a.txt", stamp);
  EXPECT_EQ(index_for(roots, true).kind, Lookup::Kind::use);
  EXPECT_EQ(warm_search_text(roots, o, Cancel()).file_count, 2u);

  // A cancelled first search resolves as a cancelled walk: empty and truncated.
  reset();
  Cancel cancel;
  cancel.cancel();
  const auto outcome = warm_search_text(roots, o, cancel);
  EXPECT_TRUE(outcome.truncated);
  EXPECT_TRUE(outcome.results.empty());
  wait_built();
}

// Roots asked for in turn while a search runs: builds give way to it (for up to 10 s), yet each
// build no longer wanted ends at once, and only the last roots asked for get an index.
TEST_F(HolderTest, SwitchingRootsEndsTheBuildsNoLongerWantedWhileTheyGiveWay) {
  TempDir dir;
  for (int i = 0; i < 200; ++i) write_file(dir / "a" / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), "x\n");
  write_file(dir / "b/g", "y\n");
  std::optional<SearchRunning> search(std::in_place);
  std::vector<std::shared_ptr<Built>> builds;
  for (int i = 0; i < 6; ++i) {
    search_warm({dir / (i % 2 ? "b" : "a")});
    builds.push_back(building());
    ASSERT_TRUE(builds.back());
  }
  for (std::size_t i = 0; i + 1 < builds.size(); ++i) {
    EXPECT_TRUE(builds[i]->cancel.is_cancelled()) << i;
    std::unique_lock lock(builds[i]->mutex);
    EXPECT_TRUE(builds[i]->finished.wait_for(lock, 5s, [&] { return builds[i]->done; })) << i;
  }
  EXPECT_FALSE(builds.back()->cancel.is_cancelled());
  EXPECT_EQ(building(), builds.back());
  search.reset();
  wait_built();
  EXPECT_TRUE(indexed(use({dir / "b"}), dir / "b/g"));
  EXPECT_EQ(index_for({dir / "a"}, false).kind, Lookup::Kind::walk);
}

TEST_F(HolderTest, ReaperDropsOnlyIndexesIdlePastTheLimit) {
  for (auto idle : {599s, 601s}) {
    {
      std::lock_guard lock(SLOT->mutex);
      SLOT->value.state = Slot::Ready{{"/w"}, now() - idle, now(), nullptr};
    }
    {
      std::lock_guard lock(NARROWING->mutex);
      NARROWING->value = std::make_shared<Narrowing>();
    }
    reap_idle();
    EXPECT_EQ(slot_is<Slot::Ready>(), idle < IDLE_LIMIT) << idle.count();
    std::lock_guard lock(NARROWING->mutex);
    EXPECT_EQ(NARROWING->value != nullptr, idle < IDLE_LIMIT) << idle.count();
  }
  {
    std::lock_guard lock(SLOT->mutex);
    SLOT->value.state = Slot::GivenUp{{"/w"}};
  }
  advance_clock(700s);
  reap_idle();
  EXPECT_TRUE(slot_is<Slot::GivenUp>());
}

TEST(Supersede, EachCallCancelsThePreviousFlagOfItsGate) {
  Guarded<std::optional<Cancel>> gate;
  const Cancel first = supersede(gate);
  EXPECT_FALSE(first.is_cancelled());
  const Cancel second = supersede(gate);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
}

TEST_F(HolderTest, WarmTextSearchNarrowsThroughTheSavedNarrowing) {
  TempDir dir;
  write_file(dir / "a.txt", "foobar\n");
  write_file(dir / "b.txt", "foo\n");
  write_file(dir / "c.txt", "other\n");
  const Roots roots{dir.path()};
  TextSearchOptions o;
  o.query = "foo";
  EXPECT_EQ(warm_search_text(roots, o, Cancel()).files_scanned, 3u);  // walks while the index builds
  wait_built();
  EXPECT_EQ(warm_search_text(roots, o, Cancel()).files_scanned, 3u);  // the index, saving a narrowing
  o.query = "foob";
  const auto narrowed = warm_search_text(roots, o, Cancel());
  EXPECT_EQ(narrowed.files_scanned, 2u);
  EXPECT_EQ(narrowed.file_count, 1u);
}

TEST_F(HolderTest, NamedLookupKeepsTheFirst64Names) {
  TempDir dir;
  write_file(dir / "n0", "x");
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) names.push_back("n" + std::to_string(i));
  const auto found = warm_find_named({dir.path()}, names, 5);
  ASSERT_EQ(found.size(), 64u);
  EXPECT_EQ(found[0].size(), 1u);
}

}  // namespace
}  // namespace tovran::search

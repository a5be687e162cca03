#include "tovran-search/index.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "tovran-search/testing.hpp"

namespace tovran::search {
namespace {

using namespace tovran::search::testing;
using namespace std::chrono_literals;

constexpr std::uint64_t BIG_BUDGET = 1ull << 30;

Index build(const Roots& roots, std::size_t max_files = 1000, std::uint64_t budget = BIG_BUDGET) {
  auto index = Index::build(roots, max_files, budget, Cancel());
  if (!index) throw std::runtime_error("no index");
  return std::move(*index);
}

const index::Entry& entry(const Index& index, const stdfs::path& path) {
  return index.entries.at(index.by_path.at(path.native()));
}

enum class Kind { cached, excluded, on_disk };
Kind kind(const index::Entry& e) {
  if (std::holds_alternative<index::Cached>(e.content)) return Kind::cached;
  if (std::holds_alternative<index::Excluded>(e.content)) return Kind::excluded;
  return Kind::on_disk;
}

std::optional<std::string_view> bytes_of(const index::Entry& e) {
  const auto* c = std::get_if<index::Cached>(&e.content);
  return c ? std::optional(c->bytes) : std::nullopt;
}

void set_mtime(const stdfs::path& p, std::int64_t seconds) {
  stdfs::last_write_time(p, stdfs::file_time_type(std::chrono::seconds(seconds)) );
}

TEST(IndexBuild, WhatIsCachedExcludedOrLeftOnDisk) {
  TempDir dir;
  std::string nul_late(2000, 'x');
  nul_late[1500] = '\0';
  std::string nul_early(2000, 'x');
  nul_early[1023] = '\0';
  struct Case {
    const char* name;
    std::string content;
    Kind kind;
  };
  const Case cases[] = {
      {"exactly-2MiB.txt", std::string(MAX_FILE_SIZE, 'a'), Kind::cached},
      {"over-2MiB.txt", std::string(MAX_FILE_SIZE + 1, 'a'), Kind::excluded},
      {"empty.txt", "", Kind::excluded},
      {"nul-early.bin", nul_early, Kind::excluded},
      {"nul-late.txt", nul_late, Kind::cached},
      // A UTF-16 mark comes before the NUL test: the searcher reads such text, as in a walk.
      {"utf16.txt", std::string("\xff\xfeh\0i\0", 6), Kind::cached},
      {"utf16-unmarked.txt", std::string("h\0i\0", 4), Kind::excluded},
  };
  for (const auto& c : cases) write_file(dir / c.name, c.content);
  const auto index = build({dir.path()});
  ASSERT_EQ(index.entries.size(), std::size(cases));
  std::uint64_t cached = 0;
  for (const auto& c : cases) {
    const auto& e = entry(index, dir / c.name);
    EXPECT_EQ(kind(e), c.kind) << c.name;
    if (auto b = bytes_of(e)) {
      EXPECT_EQ(*b, c.content) << c.name;
      cached += b->size();
    }
  }
  EXPECT_EQ(index.cached_bytes, cached);
  // Entries come sorted by relative path; versions are fresh and the index holds the largest.
  for (std::size_t i = 1; i < index.entries.size(); ++i)
    EXPECT_LT(index.entries[i - 1].relative, index.entries[i].relative);
  std::uint64_t largest = 0;
  for (const auto& e : index.entries) largest = std::max(largest, e.version);
  EXPECT_EQ(index.version, largest);
}

TEST(IndexBuild, FileLimitAndBudgetInListingOrder) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
  EXPECT_TRUE(Index::build({dir.path()}, 5, BIG_BUDGET, Cancel()));
  EXPECT_FALSE(Index::build({dir.path()}, 4, BIG_BUDGET, Cancel()));
  EXPECT_FALSE(Index::build({}, 5, BIG_BUDGET, Cancel()));
  Cancel cancelled;
  cancelled.cancel();
  EXPECT_FALSE(Index::build({dir.path()}, 5, BIG_BUDGET, cancelled));

  TempDir budget_dir;
  write_file(budget_dir / "a", "aaaaaa");
  write_file(budget_dir / "b", "bbbbbb");
  write_file(budget_dir / "c", "cccc");
  const auto index = build({budget_dir.path()}, 10, 10);
  EXPECT_EQ(kind(entry(index, budget_dir / "a")), Kind::cached);
  EXPECT_EQ(kind(entry(index, budget_dir / "b")), Kind::on_disk);
  EXPECT_EQ(kind(entry(index, budget_dir / "c")), Kind::cached);
  EXPECT_EQ(index.cached_bytes, 10u);
}

TEST(PathKeys, EqualByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/w/a", "/w/a", true},  {"/w//a", "/w/a", true}, {"//w/a", "/w/a", true}, {"/w/a/", "/w/a", false},
      {"/w/./a", "/w/a", false}, {"/w/ab", "/w/a", false}, {"w/a", "/w/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEqual{}(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(PathEqual{}(c.a, c.b), stdfs::path(c.a) == stdfs::path(c.b)) << c.a << " vs " << c.b;
    if (c.same) {
      EXPECT_EQ(PathHash{}(c.a), PathHash{}(c.b)) << c.a;
    }
  }
}

TEST(IndexBuild, OverlappingRootsListSharedFilesTwice) {
  TempDir dir;
  write_file(dir / "w/a/f.txt", "f");
  const auto index = build({dir / "w", dir / "w/a"});
  ASSERT_EQ(index.entries.size(), 2u);
  EXPECT_EQ(index.by_path.at((dir / "w/a/f.txt").native()), 1u);
  EXPECT_TRUE(index.knows_all({dir / "w/a/f.txt", stdfs::path(dir.path().string() + "/w//a/f.txt")}));
  EXPECT_FALSE(index.knows_all({dir / "w/a/new.txt"}));
  EXPECT_TRUE(index.knows_all({}));
}

TEST(IndexRefresh, FullRefreshCarriesUnchangedEntriesAndReloadsChanged) {
  TempDir dir;
  write_file(dir / "a", "aaaa");
  write_file(dir / "b", "bbbb");
  write_file(dir / "empty", "");
  const auto first = build({dir.path()}, 100, 8);
  auto same = first.refresh(Index::Scope::full, {}, Cancel());
  ASSERT_EQ(same.kind, Refreshed::Kind::updated);
  for (const auto& e : first.entries) {
    const auto& again = entry(*same.index, e.path);
    EXPECT_EQ(again.version, e.version) << e.path;
    ASSERT_EQ(bytes_of(again).has_value(), bytes_of(e).has_value()) << e.path;
    if (bytes_of(e)) EXPECT_EQ(bytes_of(again)->data(), bytes_of(e)->data()) << e.path;  // shared, not copied
  }

  // "a" grows: it is reloaded (new version) and "b" no longer fits, so it keeps its version on disk.
  write_file(dir / "a", "aaaaaa");
  set_mtime(dir / "a", 1'000'000);
  auto grown = same.index->refresh(Index::Scope::full, {}, Cancel());
  ASSERT_EQ(grown.kind, Refreshed::Kind::updated);
  EXPECT_GT(entry(*grown.index, dir / "a").version, first.version);
  EXPECT_EQ(kind(entry(*grown.index, dir / "b")), Kind::on_disk);
  EXPECT_EQ(entry(*grown.index, dir / "b").version, entry(first, dir / "b").version);

  // "a" shrinks again: "b" fits once more and is loaded with a new version.
  write_file(dir / "a", "a");
  set_mtime(dir / "a", 2'000'000);
  auto shrunk = grown.index->refresh(Index::Scope::full, {}, Cancel());
  EXPECT_EQ(kind(entry(*shrunk.index, dir / "b")), Kind::cached);
  EXPECT_GT(entry(*shrunk.index, dir / "b").version, grown.index->version - 1);
}

TEST(IndexRefresh, PartialRefreshLooksOnlyAtEntriesAndTouchedPaths) {
  TempDir dir;
  write_file(dir / "keep.txt", "keep");
  write_file(dir / "gone.txt", "gone");
  write_file(dir / "folder.txt", "soon a folder");
  write_file(dir / "link.txt", "soon a link");
  write_file(dir / "outside.txt", "secret outside the roots");
  const auto index = build({dir / "keep.txt", dir / "gone.txt", dir / "folder.txt", dir / "link.txt"});

  auto untouched = index.refresh(Index::Scope::partial, {}, Cancel());
  EXPECT_EQ(untouched.kind, Refreshed::Kind::unchanged);

  auto touched = index.refresh(Index::Scope::partial, {dir / "keep.txt"}, Cancel());
  ASSERT_EQ(touched.kind, Refreshed::Kind::updated);
  EXPECT_GT(entry(*touched.index, dir / "keep.txt").version, entry(index, dir / "keep.txt").version);
  EXPECT_EQ(touched.index->listed_at, index.listed_at);

  stdfs::remove(dir / "gone.txt");
  stdfs::remove(dir / "folder.txt");
  stdfs::create_directory(dir / "folder.txt");
  stdfs::remove(dir / "link.txt");
  stdfs::create_symlink(dir / "outside.txt", dir / "link.txt");
  auto changed = index.refresh(Index::Scope::partial, {dir / "link.txt"}, Cancel());
  ASSERT_EQ(changed.kind, Refreshed::Kind::updated);
  std::vector<std::string> left;
  for (const auto& e : changed.index->entries) left.push_back(e.path);
  // A file replaced by a link leaves the index: its target is never read in.
  EXPECT_EQ(left, (std::vector<std::string>{(dir / "keep.txt").native()}));
}

TEST(IndexRefresh, EntryWithoutModificationTimeIsNeverCarriedOver) {
  TempDir dir;
  write_file(dir / "a", "a");
  Listed listed{(dir / "a").native(), "a", "a", std::nullopt, 1, false};
  auto first = index::assemble({dir.path()}, {listed}, nullptr, 10, BIG_BUDGET, now(), Cancel());
  ASSERT_TRUE(first);
  auto second = index::assemble({dir.path()}, {listed}, &*first, 10, BIG_BUDGET, now(), Cancel());
  ASSERT_TRUE(second);
  EXPECT_GT(second->entries[0].version, first->entries[0].version);
}

TEST(IndexRefresh, LoadingNeverFollowsALink) {
  TempDir dir;
  write_file(dir / "outside.txt", "secret");
  stdfs::create_symlink(dir / "outside.txt", dir / "link.txt");
  Listed listed{(dir / "link.txt").native(), "link.txt", "link.txt", Modified{1, 0}, 6, false};
  auto index = index::assemble({dir.path()}, {listed}, nullptr, 10, BIG_BUDGET, now(), Cancel());
  ASSERT_TRUE(index);
  EXPECT_EQ(kind(index->entries[0]), Kind::on_disk);
  TextSearchOptions o;
  o.query = "secret";
  EXPECT_TRUE(index->search_text(o, nullptr, Cancel()).first.results.empty());
}

TEST(IndexRefresh, AFolderSwappedForALinkIsNeverReadThrough) {
  struct Case {
    const char* name;
    std::uint64_t budget;  // whole budget: cached; none: the entry is read from disk when searched
    bool reported;
  };
  const Case cases[] = {
      {"cached, reported", BIG_BUDGET, true},
      {"cached, unreported", BIG_BUDGET, false},
      {"on disk, reported", 0, true},
      {"on disk, unreported", 0, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto root = dir / "root";
    write_file(root / "sub/a.txt", "inside\n");
    write_file(dir / "outside/a.txt", "outside needle text\n");
    auto index = build({root}, 1000, c.budget);
    stdfs::remove_all(root / "sub");
    stdfs::create_directory_symlink(dir / "outside", root / "sub");
    TextSearchOptions o;
    o.query = "needle";
    // Read at search time from the index as it was, then after a refresh.
    EXPECT_TRUE(index.search_text(o, nullptr, Cancel()).first.results.empty()) << c.name;
    std::vector<stdfs::path> touched;
    if (c.reported) touched.push_back(root / "sub/a.txt");
    const auto checked = index.search_text_checking(o, nullptr, touched, Cancel());
    EXPECT_TRUE(checked.outcome.results.empty()) << c.name;
    ASSERT_EQ(checked.seen.size(), 1u) << c.name;
    EXPECT_FALSE(checked.seen[0].present) << c.name;
    const auto refreshed = index.refresh(Index::Scope::partial, touched, Cancel());
    ASSERT_EQ(refreshed.kind, Refreshed::Kind::updated) << c.name;
    EXPECT_FALSE(refreshed.index->by_path.contains((root / "sub/a.txt").native())) << c.name;
    EXPECT_TRUE(refreshed.index->search_text(o, nullptr, Cancel()).first.results.empty()) << c.name;
    EXPECT_TRUE(search_text({root}, o, Cancel()).results.empty()) << c.name;
  }
}

TEST(IndexBuild, BinaryFilesTakeNoShareOfTheBudget) {
  TempDir dir;
  std::string binary(80, 'b');
  binary[3] = '\0';
  write_file(dir / "a.bin", binary);
  write_file(dir / "b.bin", binary);
  write_file(dir / "c.txt", std::string(50, 'c'));
  write_file(dir / "d.txt", std::string(40, 'd'));
  write_file(dir / "e.txt", std::string(20, 'e'));
  const auto index = build({dir.path()}, 100, 100);
  const std::pair<const char*, Kind> expected[] = {
      {"a.bin", Kind::excluded}, {"b.bin", Kind::excluded}, {"c.txt", Kind::cached},
      {"d.txt", Kind::cached},   {"e.txt", Kind::on_disk},
  };
  for (const auto& [name, k] : expected) EXPECT_EQ(kind(entry(index, dir / name)), k) << name;
  EXPECT_EQ(index.cached_bytes, 90u);
  // Carried over on disk before, the budget is granted again the same way.
  write_file(dir / "c.txt", std::string(10, 'c'));
  const auto refreshed = index.refresh(Index::Scope::partial, {dir / "c.txt"}, Cancel());
  ASSERT_EQ(refreshed.kind, Refreshed::Kind::updated);
  EXPECT_EQ(kind(entry(*refreshed.index, dir / "e.txt")), Kind::cached);
  EXPECT_EQ(refreshed.index->cached_bytes, 70u);
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(IndexMemory, AReleasedIndexGivesItsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine, so resident size says nothing here";
#endif
  TempDir dir;
  constexpr std::uint64_t MiB = 1 << 20;
  for (int i = 0; i < 1500; ++i)
    write_file(dir / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i)), std::string(20'000 + i, 'x'));
  const auto before = resident_bytes();
  {
    auto index = std::make_shared<const Index>(build({dir.path()}, 10'000));
    EXPECT_GE(index->cached_bytes, 28 * MiB);
    EXPECT_GE(resident_bytes(), before + 25 * MiB);
    // Refreshes that reload every file replace the bytes they held.
    for (int round = 0; round < 3; ++round) {
      std::vector<stdfs::path> touched;
      for (const auto& e : index->entries) touched.emplace_back(e.path);
      index = index->refresh(Index::Scope::partial, touched, Cancel()).index;
      ASSERT_TRUE(index);
    }
    EXPECT_LE(resident_bytes(), before + 2 * index->cached_bytes);
  }
  give_back_free_memory();
  EXPECT_LE(resident_bytes(), before + 4 * MiB);
}

TEST(IndexRefresh, FileGrownPastTheLimitSinceListingStaysOnDisk) {
  TempDir dir;
  // Listed small, grown huge before it is loaded: caching it would break the byte budget.
  write_file(dir / "grew.log", std::string(MAX_FILE_SIZE + 100, 'g'));
  Listed listed{(dir / "grew.log").native(), "grew.log", "grew.log", Modified{1, 0}, 10, false};
  auto index = index::assemble({dir.path()}, {listed}, nullptr, 10, BIG_BUDGET, now(), Cancel());
  ASSERT_TRUE(index);
  EXPECT_EQ(kind(index->entries[0]), Kind::on_disk);
  EXPECT_EQ(index->cached_bytes, 0u);
}

TEST(IndexRefresh, ListingAgesWithTheClockNotWithPartialRefreshes) {
  TempDir dir;
  write_file(dir / "a", "a");
  auto index = build({dir.path()});
  EXPECT_FALSE(index.listing_stale());
  advance_clock(1900ms);
  auto partial = index.refresh(Index::Scope::partial, {dir / "a"}, Cancel());
  // The refresh keeps the listing's own time. (Asked as "not stale yet", this leaned on the
  // refresh taking under 100 ms, which a loaded machine under sanitizers did not give.)
  EXPECT_EQ(partial.index->listed_at, index.listed_at);
  advance_clock(200ms);
  EXPECT_TRUE(partial.index->listing_stale());
  auto listing = partial.index->list_again(Cancel());
  ASSERT_TRUE(listing);
  // Nothing new: no copy is made, and the listing's start confirms the index as fresh.
  EXPECT_EQ(partial.index->with_listing(*listing, Cancel()).kind, Refreshed::Kind::unchanged);
  EXPECT_FALSE(partial.index->listing_stale(listing->started));
  write_file(dir / "b", "b");
  listing = partial.index->list_again(Cancel());
  ASSERT_TRUE(listing);
  auto relisted = partial.index->with_listing(*listing, Cancel());
  ASSERT_EQ(relisted.kind, Refreshed::Kind::updated);
  EXPECT_FALSE(relisted.index->listing_stale());
  EXPECT_EQ(relisted.index->entries[0].version, partial.index->entries[0].version);
}

TEST(IndexRefresh, AListingDifferingInAnyWayFromTheEntriesMakesANewIndex) {
  TempDir dir;
  write_file(dir / "a.txt", "alpha\n");
  write_file(dir / "b.txt", "beta\n");
  const auto index = build({dir.path()});
  ASSERT_EQ(index.entries.size(), 2u);
  const auto as_listed = [&] {
    std::vector<Listed> files;
    for (const auto& e : index.entries) files.push_back(Listed::from(e));
    return files;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<Listed>&)> change;
  };
  const Case cases[] = {
      {"size", [](auto& f) { f[1].size += 1; }},
      {"time", [](auto& f) { f[0].modified->nanoseconds += 1; }},
      {"no time", [](auto& f) { f[0].modified.reset(); }},
      {"reported", [](auto& f) { f[1].touched = true; }},
      {"one gone", [](auto& f) { f.pop_back(); }},
      {"one more", [](auto& f) { f.push_back(f[1]); }},
      {"path", [&](auto& f) { f[1].path = (dir / "c.txt").native(); }},
      {"relative", [](auto& f) { f[1].relative = "c.txt"; }},
      {"name", [](auto& f) { f[1].name = "c.txt"; }},
  };
  EXPECT_EQ(index.with_listing(Listing{as_listed(), now()}, Cancel()).kind, Refreshed::Kind::unchanged);
  for (const auto& c : cases) {
    auto files = as_listed();
    c.change(files);
    EXPECT_EQ(index.with_listing(Listing{std::move(files), now()}, Cancel()).kind, Refreshed::Kind::updated) << c.name;
  }
}

// Without the new rules' record the index would take its rules for changed at every search, and
// list the whole tree again each time.
TEST(IndexRefresh, ARelistingThatFindsNewRulesButTheSameFilesMakesANewIndex) {
  TempDir dir;
  const auto repo = dir / "repo";
  git_init(repo);
  write_file(repo / "a.txt", "alpha\n");
  const auto index = build({repo});
  EXPECT_FALSE(index.rules_changed());
  write_file(repo / ".gitignore", "nothing-matches\n");
  EXPECT_TRUE(index.rules_changed());
  const auto listing = index.list_again(Cancel());
  ASSERT_TRUE(listing);
  const auto relisted = index.with_listing(*listing, Cancel());
  ASSERT_EQ(relisted.kind, Refreshed::Kind::updated);
  EXPECT_FALSE(relisted.index->rules_changed());
  EXPECT_EQ(relisted.index->entries.at(0).version, index.entries.at(0).version);
}

TEST(IndexRefresh, FullRefreshOverTheLimitFails) {
  TempDir dir;
  write_file(dir / "a", "a");
  auto index = build({dir.path()}, 1);
  write_file(dir / "b", "b");
  EXPECT_EQ(index.refresh(Index::Scope::full, {}, Cancel()).kind, Refreshed::Kind::failed);
}

}  // namespace
}  // namespace tovran::search

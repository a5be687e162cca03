#include "tovran-search/names.hpp"

#include <gtest/gtest.h>

#include "tovran-search/testing.hpp"

namespace tovran::search {
namespace {

using namespace tovran::search::testing;

std::vector<std::string> relatives(const std::vector<FileMatch>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.relative);
  return out;
}

TEST(FindNamed, OneListPerRequestedNameShallowestFirst) {
  TempDir dir;
  for (const char* f : {"a.txt", "x/a.txt", "x/y/a.txt", "b/a.txt", "README.md", "node_modules/a.txt",
                        ".hidden/a.txt", "build/a.txt"})
    write_file(dir / f, "x");
  stdfs::create_symlink(dir / "a.txt", dir / "x/link.txt");
  const Roots roots{dir.path()};
  Cancel cancel;

  auto found = find_named(roots, {"a.txt", "src/a.txt", "", "a.txt", "Readme.md", "link.txt"}, 2, cancel);
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(relatives(found[0]), (std::vector<std::string>{"a.txt", "b/a.txt"}));
  EXPECT_EQ(found[3], found[0]);
  EXPECT_TRUE(found[1].empty());
  EXPECT_TRUE(found[2].empty());
  EXPECT_TRUE(found[4].empty());  // names are matched case-sensitively
  EXPECT_TRUE(found[5].empty());  // a link is not a file
  EXPECT_EQ(found[0][0].path, dir / "a.txt");
  EXPECT_EQ(found[0][0].name, "a.txt");

  auto all = find_named(roots, {"a.txt"}, 10, cancel);
  EXPECT_EQ(relatives(all[0]), (std::vector<std::string>{"a.txt", "b/a.txt", "x/a.txt", "x/y/a.txt"}));

  for (const auto& list : find_named(roots, {"a.txt", "b"}, 0, cancel)) EXPECT_TRUE(list.empty());
  EXPECT_EQ(find_named({}, {"a.txt"}, 5, cancel).size(), 1u);
}

TEST(FindNamed, NamedSlotsCollectRepeatsAndSkipUnusableNames) {
  auto slots = named_slots({"a", "", "b/c", "a", "d\\e", "f"});
  EXPECT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots["a"], (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(slots["f"], (std::vector<std::size_t>{5}));
}

TEST(SearchFiles, RanksByScoreThenRelativePath) {
  TempDir dir;
  for (const char* f : {"main.ts", "domain.ts", "Main.java", "x/main.ts", "a/main.ts", "node_modules/main.ts", "other.c"})
    write_file(dir / f, "x");
  Cancel cancel;
  EXPECT_EQ(relatives(search_files({dir.path()}, "  Main \t", 10, cancel)),
            (std::vector<std::string>{"a/main.ts", "main.ts", "x/main.ts", "Main.java", "domain.ts"}));
  EXPECT_EQ(relatives(search_files({dir.path()}, "main", 1, cancel)), (std::vector<std::string>{"a/main.ts"}));
  EXPECT_TRUE(search_files({dir.path()}, " \t ", 10, cancel).empty());
  EXPECT_TRUE(search_files({dir.path()}, "main", 0, cancel).empty());
  EXPECT_TRUE(search_files({}, "main", 5, cancel).empty());
  EXPECT_EQ(search_files({dir.path()}, "main", UINT32_MAX, cancel).size(), 5u);
}

TEST(SearchFiles, ScoresAndNeedle) {
  struct Case {
    const char* name;
    const char* needle;
    std::optional<std::uint64_t> score;
  };
  const Case cases[] = {
      {"main.ts", "main", 7},
      {"Main.java", "main", 9},
      {"domain.ts", "main", 9 + 20 + 1000},
      {"other.c", "main", std::nullopt},
      {"STRASSE.txt", "straße", std::nullopt},
      {"ÉTÉ.md", "été", 8},  // byte length of the name as it is
  };
  for (const auto& c : cases) EXPECT_EQ(name_score(c.name, c.needle), c.score) << c.name;
  EXPECT_EQ(needle_of("\u00a0 ÉTÉ \n"), "été");
}

TEST(SearchFiles, LimitOneKeepsTheBestWhateverTheOrderMet) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) write_file(dir / ("d" + std::to_string(i % 30)) / ("xx-needle-" + std::to_string(i)), "x");
  write_file(dir / "z/y/needle", "x");
  Cancel cancel;
  for (int round = 0; round < 5; ++round)
    EXPECT_EQ(relatives(search_files({dir.path()}, "needle", 1, cancel)), (std::vector<std::string>{"z/y/needle"}));
}

TEST(NameSearches, CancelledWalkReturnsWhatItHas) {
  TempDir dir;
  write_file(dir / "a.txt", "x");
  Cancel cancel;
  cancel.cancel();
  EXPECT_TRUE(search_files({dir.path()}, "a", 5, cancel).empty());
  EXPECT_TRUE(find_named({dir.path()}, {"a.txt"}, 5, cancel)[0].empty());
}

}  // namespace
}  // namespace tovran::search

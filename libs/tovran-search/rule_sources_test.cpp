#include "tovran-search/rule_sources.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "tovran-search/index.hpp"
#include "tovran-search/testing.hpp"

namespace tovran::search::ignore {
namespace {

using namespace tovran::search::testing;

// A repository with a nested one.
stdfs::path make_tree(const TempDir& dir) {
  const auto top = dir / "top";
  git_init(top);
  write_file(top / ".gitignore", "*.log\n");
  for (int i = 0; i < 300; i += 50) write_file(top / ("d" + std::to_string(i)) / "f.txt", "x");
    git_init(top / "d150/inner");
  write_file(top / "d150/inner/.gitignore", "*.tmp\n");
  return top;
}

std::shared_ptr<Sources> listed(const Roots& roots) {
  auto sources = std::make_shared<Sources>();
  EXPECT_TRUE(index::list(roots, 10'000, Cancel(), {}, sources.get()));
  return sources;
}

TEST(RuleSources, SayWhichChangesCanChangeTheRules) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> change;
    bool tells;
  };
  const Case cases[] = {
      {"nothing", [](const stdfs::path&) {}, false},
      {"git at work in the repository", [](const stdfs::path& top) { run(top, {"git", "add", "d50/f.txt"}); }, false},
      {"an ordinary file written and one made",
       [](const stdfs::path& top) {
         write_file(top / "d250/f.txt", "changed");
         write_file(top / "d250/new.txt", "new");
       },
       false},
      {"the root's rules edited", [](const stdfs::path& top) { write_file(top / ".gitignore", "*.txt\n"); }, true},
      {"the root's rules edited, the same length", [](const stdfs::path& top) { write_file(top / ".gitignore", "*.lag\n"); },
       true},
      {"a nested repository's rules removed",
       [](const stdfs::path& top) { stdfs::remove(top / "d150/inner/.gitignore"); }, true},
      {"rules made at the root", [](const stdfs::path& top) { write_file(top / ".ignore", "d1/\n"); }, true},
      {"the repository's info/exclude", [](const stdfs::path& top) { write_file(top / ".git/info/exclude", "d2/\n"); },
       true},
      {"the global excludes made", [](const stdfs::path&) { write_file(stdfs::path(std::getenv("HOME")) / ".config/git/ignore", "*.c\n"); },
       true},
      {"the root's rules replaced by a FIFO",
       [](const stdfs::path& top) {
         stdfs::remove(top / ".gitignore");
         ASSERT_EQ(::mkfifo((top / ".gitignore").c_str(), 0644), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    TempDir dir;
    const auto top = make_tree(dir);
    const auto sources = listed({top});
    c.change(top);
    EXPECT_EQ(sources->changed(), c.tells);
  }
}

TEST(RuleSources, HoldTheRuleFilesReadAndLookedFor) {
  TempHome home;
  TempDir dir;
  const auto top = make_tree(dir);
  const auto sources = listed({top});
  for (const auto* read : {".gitignore", ".ignore", ".git/info/exclude", "d150/inner/.gitignore"})
    EXPECT_TRUE(sources->holds((top / read).native())) << read;
  for (const auto* other : {"d50/.gitignore", "d250/.gitignore", "d50/f.txt"})
    EXPECT_FALSE(sources->holds((top / other).native())) << other;
}

// Made just before the listing, it is looked at again on every check, which must not wait for a
// writer that never comes.
TEST(RuleSources, AFifoForRulesNeitherHangsNorCountsAsAChange) {
  TempHome home;
  TempDir dir;
  const auto top = make_tree(dir);
  stdfs::remove(top / "d150/inner/.gitignore");
  ASSERT_EQ(::mkfifo((top / "d150/inner/.gitignore").c_str(), 0644), 0);
  const auto sources = listed({top});
  EXPECT_FALSE(sources->changed());
  EXPECT_FALSE(sources->changed());
}

// A re-listing that finds the tree as it was must say so, or every re-listing would make a new
// index: config files read once per repository, folders met in any order and, under nested
// roots, more than once.
TEST(RuleSources, TwoListingsOfOneTreeAreEqual) {
  TempHome home;
  TempDir dir;
  const auto top = make_tree(dir);
  for (const Roots& roots : {Roots{top}, Roots{top, top / "d150", top / "d150/inner"}}) {
    const auto first = listed(roots);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(*first == *listed(roots)) << roots.size() << " roots";
  }
  const auto before = listed({top});
  write_file(top / "d150/inner/.gitignore", "*.tmq\n");  // the same length, so only a stamp differs
  EXPECT_FALSE(*before == *listed({top}));
}

}  // namespace
}  // namespace tovran::search::ignore

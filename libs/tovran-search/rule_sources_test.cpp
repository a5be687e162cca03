#include "tovran-search/rule_sources.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "tovran-search/index.hpp"
#include "tovran-search/testing.hpp"

namespace tovran::search::ignore {
namespace {

using namespace tovran::search::testing;

// A repository with a nested one and enough folders that the folders are looked at by several
// workers; the last folder is looked at last.
stdfs::path make_tree(const TempDir& dir) {
  const auto top = dir / "top";
  git_init(top);
  write_file(top / ".gitignore", "*.log\n");
  for (int i = 0; i < 300; ++i) write_file(top / ("d" + std::to_string(i)) / "f.txt", "x");
  write_file(top / "d299/deeper/g.txt", "x");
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
    bool files_tell;    // seen by the look at the rule files alone
    bool folders_tell;  // seen once the folders are looked at too
  };
  const Case cases[] = {
      {"nothing", [](const stdfs::path&) {}, false, false},
      {"git at work in the repository", [](const stdfs::path& top) { run(top, {"git", "add", "d1/f.txt"}); }, false,
       false},
      {"an ordinary file written and one made in the last folder",
       [](const stdfs::path& top) {
         write_file(top / "d299/f.txt", "changed");
         write_file(top / "d299/deeper/new.txt", "new");
       },
       false, false},
      {"the root's rules edited", [](const stdfs::path& top) { write_file(top / ".gitignore", "*.txt\n"); }, true,
       true},
      {"a nested repository's rules removed", [](const stdfs::path& top) { stdfs::remove(top / "d150/inner/.gitignore"); },
       true, true},
      {"rules made in the last folder", [](const stdfs::path& top) { write_file(top / "d299/deeper/.gitignore", "g*\n"); },
       false, true},
      {"an .ignore made in a folder", [](const stdfs::path& top) { write_file(top / "d7/.ignore", "f.txt\n"); }, false,
       true},
      {"a repository made in a folder", [](const stdfs::path& top) { git_init(top / "d8"); }, false, true},
      {"rules made at the root", [](const stdfs::path& top) { write_file(top / ".ignore", "d1/\n"); }, true, true},
      {"the repository's info/exclude", [](const stdfs::path& top) { write_file(top / ".git/info/exclude", "d2/\n"); },
       true, true},
      {"the root's rules replaced by a FIFO",
       [](const stdfs::path& top) {
         stdfs::remove(top / ".gitignore");
         ASSERT_EQ(::mkfifo((top / ".gitignore").c_str(), 0644), 0);
       },
       true, true},
  };
  TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto top = make_tree(dir);
    const auto sources = listed({top});
    c.change(top);
    EXPECT_EQ(sources->changed(false), c.files_tell);
    EXPECT_EQ(sources->changed(true), c.folders_tell);
  }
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

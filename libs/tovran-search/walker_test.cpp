#include "tovran-search/walker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tovran-fs/noise.hpp"
#include "tovran-search/testing.hpp"

namespace tovran::search {
namespace {

using namespace tovran::search::testing;

struct Seen {
  std::string relative;
  FileType type;
  bool operator<(const Seen& o) const { return relative < o.relative; }
};

std::vector<Seen> walk_all(const Roots& roots, bool honour_ignore) {
  std::vector<Seen> seen;
  std::mutex mutex;
  auto w = walker(roots, honour_ignore);
  if (!w) return seen;
  w->run([&]() -> Visitor {
    return [&](const WalkEntry& e) {
      std::lock_guard lock(mutex);
      seen.push_back({std::string(e.relative_bytes()), e.type()});
      return Visit::go_on;
    };
  });
  std::sort(seen.begin(), seen.end());
  return seen;
}

std::set<std::string> files_of(const std::vector<Seen>& seen) {
  std::set<std::string> out;
  for (const auto& s : seen)
    if (s.type == FileType::file) out.insert(s.relative);
  return out;
}

// What a walk never shows, whatever the ignore files say: hidden entries and noise folders.
bool never_walked(const std::string& relative) {
  std::size_t pos = 0;
  for (;;) {
    const auto end = relative.find('/', pos);
    const auto part = relative.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (part.starts_with(".")) return true;
    if (end == std::string::npos) return false;
    if (fs::is_noise(part)) return true;
    pos = end + 1;
  }
}

std::set<std::string> without_unwalked(std::set<std::string> paths) {
  std::erase_if(paths, never_walked);
  return paths;
}

TEST(Walker, ListingEqualsGitAndRipgrep) {
  TempHome home;
  TempDir dir;
  const auto repo = dir / "repo";
  make_ignore_fixture(repo, home.path());

  const auto ours = files_of(walk_all({repo}, true));

  auto git = split_nul(run(repo, {"git", "ls-files", "--others", "--exclude-standard", "-z"}));
  ASSERT_TRUE(git.erase("nested/"));  // git stops at the nested repository; ask it separately
  for (const auto& p : split_nul(run(repo / "nested", {"git", "ls-files", "--others", "--exclude-standard", "-z"})))
    git.insert("nested/" + p);
  git.erase("link-to-file");  // links are walked but are not files
  git.erase("link-to-dir");
  EXPECT_EQ(ours, without_unwalked(git));

  // rg parts from git in three places only: it reads patterns as UTF-8 (so "bad\xff*.bin" never
  // matches), keeps the CR of a CRLF line, and reads a .gitignore that is a link; git, which we
  // follow, handles the first two and refuses the third.
  auto rg = without_unwalked(split_lines(run(repo, {"rg", "--files"})));
  EXPECT_TRUE(rg.erase("bad\xff.bin"));
  EXPECT_TRUE(rg.erase("crlf.txt"));
  EXPECT_FALSE(rg.contains("linkdir/linked-away.txt"));
  rg.insert("linkdir/linked-away.txt");
  EXPECT_EQ(ours, rg);

  // Spot checks that the comparison itself is not vacuous.
  EXPECT_TRUE(ours.contains("keep.log"));
  EXPECT_TRUE(ours.contains("nested/a.log"));
  EXPECT_TRUE(ours.contains("bad\xff.txt"));
  EXPECT_TRUE(ours.contains("src/main.c"));
  EXPECT_FALSE(ours.contains("ex/keep.txt"));
  EXPECT_FALSE(ours.contains("x.global"));
  EXPECT_FALSE(ours.contains("by-info.txt"));
}

TEST(Walker, WhatAWalkDeliversWithAndWithoutIgnoreFiles) {
  TempDir dir;
  const auto root = dir / "build";  // a root is walked whatever its name
  write_file(root / "a.txt", "a");
  write_file(root / "node_modules/m.js", "m");
  write_file(root / "src/out/o.txt", "o");
  write_file(root / ".hidden/h.txt", "h");
  write_file(root / ".ignore", "by-dot-ignore.txt\n");
  write_file(root / "by-dot-ignore.txt", "i");
  write_file(root / ".gitignore", "a.txt\n");  // no repository: does not count
  write_file(dir / "outside.txt", "x");
  stdfs::create_symlink(dir / "outside.txt", root / "link.txt");
  stdfs::create_directory_symlink(dir.path(), root / "loop");

  struct Case {
    bool honour_ignore;
    std::vector<std::pair<std::string, FileType>> expected;
  };
  const Case cases[] = {
      {true, {{"a.txt", FileType::file}, {"link.txt", FileType::link}, {"loop", FileType::link},
              {"src", FileType::folder}}},
      {false, {{"a.txt", FileType::file}, {"link.txt", FileType::link}, {"loop", FileType::link},
               {"src", FileType::folder}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, FileType>> got;
    for (const auto& s : walk_all({root}, c.honour_ignore)) got.emplace_back(s.relative, s.type);
    EXPECT_EQ(got, c.expected) << "honour_ignore " << c.honour_ignore;
  }
}

TEST(Walker, GitignoreCountsOnlyWhenHonouredAndInsideARepository) {
  TempHome home;
  TempDir dir;
  git_init(dir / "r");
  write_file(dir / "r/.gitignore", "*.o\n");
  write_file(dir / "r/sub/a.o", "o");
  write_file(dir / "r/sub/a.c", "c");
  // The walk starts below the repository's top: the top's .gitignore still applies.
  EXPECT_EQ(files_of(walk_all({dir / "r/sub"}, true)), (std::set<std::string>{"a.c"}));
  EXPECT_EQ(files_of(walk_all({dir / "r/sub"}, false)), (std::set<std::string>{"a.c", "a.o"}));
}

TEST(Walker, IgnoreFilesAboveTheRootCountOnlyWhenHonoured) {
  TempDir dir;
  // Patterns of a folder above the root are relative to that folder, not to the root.
  write_file(dir / ".ignore", "root/sub/skip-*.txt\nsub/keep.txt\n");
  write_file(dir / "root/sub/skip-a.txt", "x");
  write_file(dir / "root/sub/keep.txt", "x");
  EXPECT_EQ(files_of(walk_all({dir / "root"}, true)), (std::set<std::string>{"sub/keep.txt"}));
  EXPECT_EQ(files_of(walk_all({dir / "root"}, false)), (std::set<std::string>{"sub/keep.txt", "sub/skip-a.txt"}));
}

TEST(Walker, StopEndsTheWalkAndNoRootsMeansNoWalker) {
  TempDir dir;
  for (int i = 0; i < 2000; ++i) write_file(dir / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i)), "x");
  std::atomic<int> visited{0};
  walker({dir.path()}, true)->run([&]() -> Visitor {
    return [&](const WalkEntry&) { return ++visited >= 10 ? Visit::stop : Visit::go_on; };
  });
  EXPECT_LT(visited.load(), 200);
  EXPECT_FALSE(walker({}, true).has_value());
}

// What a visitor throws, on the caller's thread or a helper's, ends the walk and reaches the
// caller once every thread has ended, each folder it had open closed.
TEST(Walker, WhatAVisitorThrowsEndsTheWalkAndReachesTheCaller) {
  TempDir dir;
  for (int i = 0; i < 400; ++i) write_file(dir / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i)), "x");
  const auto w = walker({dir.path()}, false);
  ASSERT_TRUE(w);
  const auto descriptors = [] { return std::distance(stdfs::directory_iterator("/proc/self/fd"), {}); };
  const auto caller = std::this_thread::get_id();
  struct Case {
    const char* name;
    bool on_helper;  // thrown by a helper's make_visitor; else by a visitor partway through
  };
  for (const auto& c : {Case{"visitor", false}, Case{"helper's make_visitor", true}}) {
    if (c.on_helper && w->threads < 2) continue;  // one processor: no helper to throw
    const auto before = descriptors();
    std::atomic<int> visited{0};
    EXPECT_THROW(w->run([&]() -> Visitor {
      if (c.on_helper && std::this_thread::get_id() != caller) throw std::runtime_error("no visitor");
      return [&](const WalkEntry&) {
        if (!c.on_helper && ++visited == 60) throw std::runtime_error("visitor failed");
        return Visit::go_on;
      };
    }),
                 std::runtime_error)
        << c.name;
    EXPECT_EQ(descriptors(), before) << c.name;
  }
}

TEST(Walker, FileRootsAndNestedRootsReportRelativeToTheFirstContainingRoot) {
  TempDir dir;
  write_file(dir / "w/a/b/f.txt", "f");
  write_file(dir / "w/g.txt", "g");
  std::multiset<std::string> rels;
  for (const auto& s : walk_all({dir / "w/a", dir / "w"}, true))
    if (s.type == FileType::file) rels.insert(s.relative);
  // f.txt is found from both roots; both times relative to the first root that holds it.
  EXPECT_EQ(rels, (std::multiset<std::string>{"b/f.txt", "b/f.txt", "g.txt"}));

  auto only_file = walk_all({dir / "w/g.txt"}, true);
  ASSERT_EQ(only_file.size(), 1u);
  EXPECT_EQ(only_file[0].type, FileType::file);
}

TEST(RelativeTo, FirstRootByComponents) {
  struct Case {
    Roots roots;
    const char* path;
    const char* relative;
  };
  const Case cases[] = {
      {{"/w"}, "/w/a/b.txt", "a/b.txt"},
      {{"/w/a", "/w"}, "/w/a/b.txt", "b.txt"},
      {{"/w", "/w/a"}, "/w/a/b.txt", "a/b.txt"},
      {{"/w"}, "/wx/b.txt", "/wx/b.txt"},
      {{"/w/"}, "/w/b.txt", "b.txt"},
      {{"/x", "/w"}, "/w/./c/../b.txt", "b.txt"},
      {{"/w"}, "/w/bad\xff.txt", "bad\xef\xbf\xbd.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_to(c.roots, c.path), c.relative) << c.path;
}

}  // namespace
}  // namespace tovran::search

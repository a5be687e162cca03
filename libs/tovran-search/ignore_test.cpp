#include "tovran-search/ignore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tovran-search/testing.hpp"

namespace tovran::search::ignore {
namespace {

using namespace tovran::search::testing;

TEST(Wildmatch, FollowsGitPathRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.c", "a.c", true},         {"*.c", "d/a.c", false},        {"a?c", "abc", true},
      {"a?c", "a/c", false},        {"**/x", "x", true},            {"**/x", "a/b/x", true},
      {"a/**", "a/b/c", true},      {"a/**", "a", false},           {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},  {"a**b", "axb", true},          {"a**b", "a/b", false},
      {"[abc]x", "bx", true},       {"[!abc]x", "bx", false},       {"[^abc]x", "dx", true},
      {"[a-c]x", "cx", true},       {"[a-c]x", "dx", false},        {"[]]x", "]x", true},
      {"[[:digit:]]x", "7x", true}, {"[[:digit:]]x", "ax", false},  {"[a/]x", "/x", false},
      {"\\*x", "*x", true},         {"\\*x", "ax", false},          {"a\\ ", "a ", true},
      {"*", "", true},              {"d/*", "d/e", true},           {"d/*", "d/e/f", false},
      {"\xff*", "\xff.bin", true},  {"[\xfe-\xff]a", "\xff" "a", true}, {"[[:bogus:]]", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildmatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// An ignore file is outside input: a pattern of many "**/" against a deep path must still come
// to git's answer (it tried every split of the path in every combination before).
TEST(Wildmatch, ManyDoubleStarsAgainstADeepPath) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "**/";
  std::string path;
  for (int i = 0; i < 30; ++i) path += "a/";
  EXPECT_FALSE(wildmatch(pattern + "x", path + "y"));
  EXPECT_TRUE(wildmatch(pattern + "x", path + "x"));
  EXPECT_TRUE(wildmatch(pattern + "a/x", path + "x"));
  EXPECT_FALSE(wildmatch(pattern + "b/x", path + "x"));
}

TEST(RuleSet, LastMatchingLineDecides) {
  auto rules = RuleSet::parse("*.log\n!keep.log\nkeep.log  \n# keep.log\n\n!\\#x\n/top.txt\nonly-dir/\n");
  struct Case {
    const char* relative;
    bool is_dir;
    Verdict verdict;
  };
  const Case cases[] = {
      {"a.log", false, Verdict::ignore},      {"d/keep.log", false, Verdict::ignore},
      {"a.txt", false, Verdict::none},        {"#x", false, Verdict::include},
      {"top.txt", false, Verdict::ignore},    {"d/top.txt", false, Verdict::none},
      {"only-dir", false, Verdict::none},     {"d/only-dir", true, Verdict::ignore},
  };
  for (const auto& c : cases) {
    std::string_view rel(c.relative);
    const auto slash = rel.rfind('/');
    const auto name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    EXPECT_EQ(rules->match(rel, name, c.is_dir), c.verdict) << c.relative;
  }
}

// Our decision for a path below `top`, made the way a walk makes it: folder by folder, an
// ignored folder deciding for everything below it.
bool decided_ignored(const stdfs::path& top, const std::string& relative) {
  auto frame = frame_for_root(top.string(), true);
  std::string so_far;
  std::size_t pos = 0;
  stdfs::path dir = top;
  for (;;) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    bool dot_git_is_dir = false;
    const bool dot_git = stdfs::exists(stdfs::symlink_status(dir / ".git"));
    if (dot_git) dot_git_is_dir = stdfs::is_directory(stdfs::symlink_status(dir / ".git"));
    frame = enter_folder(frame, dir.string(), so_far, fd, dot_git, dot_git_is_dir,
                         stdfs::exists(dir / ".gitignore"), stdfs::exists(dir / ".ignore"));
    ::close(fd);
    auto end = relative.find('/', pos);
    const std::string name = relative.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const std::string rel = relative.substr(0, end);
    const bool is_dir = stdfs::is_directory(stdfs::symlink_status(top / rel));
    if (frame->ignored(rel, name, is_dir)) return true;
    if (end == std::string::npos) return false;
    so_far = rel;
    dir = top / rel;
    pos = end + 1;
  }
}

TEST(IgnoreFrames, EveryDecisionEqualsGitCheckIgnore) {
  TempHome home;
  TempDir dir;
  const auto repo = dir / "repo";
  make_ignore_fixture(repo, home.path());

  // Paths of each repository, relative to its own top folder.
  std::vector<std::string> outer, inner;
  for (auto it = stdfs::recursive_directory_iterator(repo); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(repo).string();
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (rel.starts_with("nested/")) {
      inner.push_back(rel.substr(7));
    } else {
      outer.push_back(rel);
    }
  }
  auto check = [](const stdfs::path& top, const std::vector<std::string>& paths) {
    std::string input;
    for (const auto& p : paths) input += p + '\0';
    const auto ignored_by_git = split_nul(run(top, {"git", "check-ignore", "--no-index", "--stdin", "-z"}, input));
    for (const auto& p : paths) EXPECT_EQ(decided_ignored(top, p), ignored_by_git.contains(p)) << top / p;
  };
  check(repo, outer);
  check(repo / "nested", inner);
  EXPECT_GT(outer.size(), 40u);
}

TEST(IgnoreFrames, GlobalExcludesComeFromCoreExcludesFileFirst) {
  TempHome home;
  TempDir dir;
  git_init(dir / "r");
  write_file(home.path() / ".config/git/ignore", "*.xdg\n");
  write_file(home.path() / "my-excludes", "*.mine\n");
  EXPECT_EQ(global_excludes_path((dir / "r/.git").string()), (home.path() / ".config/git/ignore").string());
  write_file(home.path() / ".gitconfig", "[user]\n name = t\n[Core]\n\texcludesFile = ~/my-excludes\n");
  EXPECT_EQ(global_excludes_path((dir / "r/.git").string()), (home.path() / "my-excludes").string());
}

}  // namespace
}  // namespace tovran::search::ignore

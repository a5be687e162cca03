#include "tovran-git/parse.hpp"

#include <gtest/gtest.h>

#include <tuple>

using namespace std::string_literals;

namespace tovran::git {
namespace {

FileChange change(std::string path, FileStatus status, bool staged, std::optional<std::string> original = {},
                  std::optional<std::string> kind = {}) {
  FileChange c;
  c.absolute_path = std::filesystem::path("/r") / path;
  c.path = std::move(path);
  c.status = status;
  c.staged = staged;
  c.original_path = std::move(original);
  c.conflict_kind = std::move(kind);
  return c;
}

TEST(ParseStatus, ReadsHeaderEntriesAndRenames) {
  const auto status = parse_status(
      "## main...origin/main [ahead 1, behind 2]\0 M src/a.txt\0R  new.txt\0old.txt\0?? notes.md\0"s, "/r");
  EXPECT_TRUE(status.is_repository);
  EXPECT_EQ(status.root, "/r");
  EXPECT_EQ(status.branch, "main");
  EXPECT_EQ(status.upstream, "origin/main");
  EXPECT_EQ(status.ahead, 1u);
  EXPECT_EQ(status.behind, 2u);
  EXPECT_EQ(status.staged, (std::vector{change("new.txt", FileStatus::renamed, true, "old.txt")}));
  EXPECT_EQ(status.unstaged, (std::vector{change("src/a.txt", FileStatus::modified, false),
                                          change("notes.md", FileStatus::untracked, false)}));
  EXPECT_TRUE(status.conflicted.empty());
  EXPECT_FALSE(status.operation);
}

TEST(ParseStatus, Headers) {
  struct Case {
    std::string header;
    std::string branch;
    std::optional<std::string> upstream;
    bool detached;
    uint32_t ahead, behind;
  };
  const Case cases[] = {
      {"## No commits yet on main", "main", std::nullopt, false, 0, 0},
      {"## HEAD (no branch)", "HEAD", std::nullopt, true, 0, 0},
      {"## main...", "main", std::nullopt, false, 0, 0},
      {"## main...origin/main [gone]", "main", "origin/main", false, 0, 0},
      {"## main...origin/main [ahead 99999999999]", "main", "origin/main", false, 0, 0},
      {"## topic...origin/topic [behind 7]", "topic", "origin/topic", false, 0, 7},
      {"## feature/x", "feature/x", std::nullopt, false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto status = parse_status(c.header + "\0"s, "/r");
    EXPECT_EQ(status.branch, c.branch) << c.header;
    EXPECT_EQ(status.upstream, c.upstream) << c.header;
    EXPECT_EQ(status.detached, c.detached) << c.header;
    EXPECT_EQ(status.ahead, c.ahead) << c.header;
    EXPECT_EQ(status.behind, c.behind) << c.header;
  }
}

TEST(ParseStatus, EntryLetters) {
  struct Case {
    std::string xy;
    std::vector<FileStatus> staged, unstaged;
    std::optional<std::string> conflict;
  };
  using S = FileStatus;
  const Case cases[] = {
      {"MM", {S::modified}, {S::modified}, {}},
      {"A ", {S::added}, {}, {}},
      {" D", {}, {S::deleted}, {}},
      {"T ", {S::unknown}, {}, {}},
      {"UU", {}, {}, "both modified"},
      {"AA", {}, {}, "both added"},
      {"DD", {}, {}, "both deleted"},
      {"AU", {}, {}, "added by us"},
      {"UD", {}, {}, "deleted by them"},
      {"UA", {}, {}, "added by them"},
      {"DU", {}, {}, "deleted by us"},
      {"UM", {}, {}, "conflicted"},
  };
  for (const auto& c : cases) {
    const auto status = parse_status(c.xy + " f.txt\0"s, "/r");
    std::vector<S> staged, unstaged;
    for (const auto& e : status.staged) staged.push_back(e.status);
    for (const auto& e : status.unstaged) unstaged.push_back(e.status);
    EXPECT_EQ(staged, c.staged) << c.xy;
    EXPECT_EQ(unstaged, c.unstaged) << c.xy;
    if (c.conflict) {
      ASSERT_EQ(status.conflicted.size(), 1u) << c.xy;
      EXPECT_EQ(status.conflicted[0].conflict_kind, c.conflict);
      EXPECT_EQ(status.conflicted[0].status, S::conflicted);
      EXPECT_FALSE(status.conflicted[0].staged);
    } else {
      EXPECT_TRUE(status.conflicted.empty()) << c.xy;
    }
  }
}

TEST(ParseStatus, RenameAndCopySourcesAreNeverEntries) {
  struct Case {
    std::string output;
    std::vector<FileChange> staged, unstaged;
  };
  using S = FileStatus;
  const Case cases[] = {
      {"R  new.txt\0old.txt\0"s, {change("new.txt", S::renamed, true, "old.txt")}, {}},
      {"C  copy.txt\0src.txt\0"s, {change("copy.txt", S::copied, true, "src.txt")}, {}},
      {"RM new.txt\0old.txt\0"s,
       {change("new.txt", S::renamed, true, "old.txt")},
       {change("new.txt", S::modified, false)}},
      // Captured: a file moved in the working tree and added with --intent-to-add under its new name.
      {"## main\0 R b.txt\0a.txt\0?? c.txt\0"s, {}, {change("b.txt", S::renamed, false), change("c.txt", S::untracked, false)}},
  };
  for (const auto& c : cases) {
    const auto status = parse_status(c.output, "/r");
    EXPECT_EQ(status.staged, c.staged) << c.output;
    EXPECT_EQ(status.unstaged, c.unstaged) << c.output;
    EXPECT_TRUE(status.conflicted.empty()) << c.output;
  }
}

TEST(ParseStatus, OddFields) {
  // A rename at the very end has nothing to consume; a short field has no path.
  auto status = parse_status("R  new.txt\0"s, "/r");
  ASSERT_EQ(status.staged.size(), 1u);
  EXPECT_FALSE(status.staged[0].original_path);
  status = parse_status("M\0"s, "/r");
  ASSERT_EQ(status.staged.size(), 1u);
  EXPECT_EQ(status.staged[0].path, "");
  status = parse_status("", "/r");
  EXPECT_TRUE(status.is_repository);
  EXPECT_EQ(status.branch, "");
}

TEST(TrackingCount, FindsTheNumberAfterTheWord) {
  EXPECT_EQ(tracking_count("ahead 3, behind 12]", "behind"), 12u);
  EXPECT_EQ(tracking_count("ahead 3, behind 12]", "ahead"), 3u);
  EXPECT_EQ(tracking_count("ahead 3", "behind"), 0u);
  EXPECT_EQ(tracking_count("[ahead x]", "ahead"), 0u);
  EXPECT_EQ(tracking_count("[ahead 4294967296]", "ahead"), 0u);
  EXPECT_EQ(tracking_count("[ahead 4294967295]", "ahead"), 4294967295u);
}

TEST(ParseBranches, Rows) {
  const auto branches = parse_branches(
      "main\t*\t\t\trefs/heads/main\n"
      "topic\t \torigin/topic\t[ahead 2, behind 5]\trefs/heads/topic\n"
      "gone\t \torigin/gone\t[gone]\trefs/heads/gone\n"
      "origin/HEAD\t \t\t\trefs/remotes/origin/HEAD\n"
      "origin\t \t\t\trefs/remotes/origin/HEAD\n"
      "origin/main\t \t\t\trefs/remotes/origin/main\n"
      "   \n"
      "\t*\t\t\trefs/heads/nameless\n");
  const std::vector<Branch> expected{
      {"main", true, false, std::nullopt, 0, 0, false},
      {"topic", false, false, "origin/topic", 2, 5, false},
      {"gone", false, false, "origin/gone", 0, 0, false},
      {"origin/main", false, true, std::nullopt, 0, 0, false},
  };
  EXPECT_EQ(branches, expected);
}

TEST(ParseWorktrees, CapturedListing) {
  const auto worktrees = parse_worktrees(
      "worktree /tmp/cap/r\nHEAD c62656df\nbranch refs/heads/main\n\n"
      "worktree /tmp/cap/w1\nHEAD c62656df\nbranch refs/heads/feature/x\nlocked in use\n\n"
      "worktree /tmp/cap/w2\nHEAD c62656df\ndetached\nlocked\n\n"
      "worktree /tmp/cap/gone\nHEAD c62656df\ndetached\nprunable gitdir file points to non-existent location\n");
  ASSERT_EQ(worktrees.size(), 4u);
  EXPECT_EQ(worktrees[0], (Worktree{"/tmp/cap/r", "main", "c62656df", false, true, false, false, std::nullopt, false}));
  EXPECT_EQ(worktrees[1], (Worktree{"/tmp/cap/w1", "feature/x", "c62656df", false, false, false, true, "in use", false}));
  EXPECT_EQ(worktrees[2], (Worktree{"/tmp/cap/w2", std::nullopt, "c62656df", true, false, false, true, std::nullopt, false}));
  EXPECT_TRUE(worktrees[3].prunable);
  EXPECT_FALSE(worktrees[3].main);
}

TEST(ParseWorktrees, BareAndJunk) {
  const auto worktrees = parse_worktrees("HEAD before any record\nworktree /srv/repo.git\nbare\nunknown key\n");
  ASSERT_EQ(worktrees.size(), 1u);
  EXPECT_TRUE(worktrees[0].bare);
  EXPECT_TRUE(worktrees[0].main);
  EXPECT_EQ(worktrees[0].head, "");
  // NUL-separated, a path keeps its line feed and its trailing space.
  const auto separated = parse_worktrees(
      "worktree /srv/a\nb \0HEAD 1234\0branch refs/heads/x\0\0worktree /srv/c\0detached\0locked why\nnot\0\0"s);
  ASSERT_EQ(separated.size(), 2u);
  EXPECT_EQ(separated[0].path, "/srv/a\nb ");
  EXPECT_EQ(separated[0].branch, "x");
  EXPECT_TRUE(separated[1].detached);
  EXPECT_EQ(separated[1].lock_reason, "why\nnot");
  EXPECT_TRUE(parse_worktrees("").empty());
}

TEST(ParseStashList, Lines) {
  EXPECT_EQ(parse_stash_list("stash@{0}\tWIP on main\n\nstash@{1}\tfix\nstash@{2}"),
            (std::vector<StashEntry>{{0, "WIP on main"}, {1, "fix"}, {2, ""}}));
}

TEST(ParseLog, Records) {
  const std::string output =
      "aaaa\x1f"
      "aa\x1fSubject one\x1f\n\nText\n\n\x1f"
      "Ada\x1f"
      "ada@example.com\x1f"
      "2024-01-02T03:04:05+00:00\x1f"
      "2 days ago\x1f"
      "p1 p2\x1fHEAD -> main, origin/main, tag: v1\x1e\n"
      "bbbb\x1e\n";
  const auto commits = parse_log(output);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0], (Commit{"aaaa", "aa", "Subject one", "Text", "Ada", "ada@example.com",
                                "2024-01-02T03:04:05+00:00", "2 days ago", {"p1", "p2"},
                                {"HEAD -> main", "origin/main", "tag: v1"}}));
  EXPECT_EQ(commits[1], (Commit{"bbbb", "", "", "", "", "", "", "", {}, {}}));
  EXPECT_TRUE(parse_log("\n").empty());
  EXPECT_TRUE(parse_log("").empty());
}

TEST(ParseLog, PiecesGiveTheSameCommitsWhereverTheyAreCut) {
  // Two records, one with a character cut by a bad byte, the last one without its end.
  const std::string output =
      "aaaa\x1f" "aa\x1f" "Caf\xC3\xA9 \xC3\x1f\n\nBody\x1f" "Ada\x1f" "a@x\x1f" "d\x1f" "r\x1f" "p1 p2\x1f" "tag: v1\x1e\n"
      "bbbb\x1f" "bb\x1f\xE2\x82\xAC\x1f\x1f\x1f\x1f\x1f\x1f" "aaaa\x1f";
  const auto whole = parse_log(output);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0].subject, "Caf\xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(whole[1].subject, "\xE2\x82\xAC");
  EXPECT_EQ(whole[1].parents, std::vector<std::string>{"aaaa"});
  for (std::size_t size = 1; size <= output.size(); ++size) {
    std::vector<Commit> got;
    LogStream stream([&](Commit&& commit) { got.push_back(std::move(commit)); });
    for (std::size_t at = 0; at < output.size(); at += size) stream.feed(std::string_view(output).substr(at, size));
    stream.finish();
    EXPECT_EQ(got, whole) << "pieces of " << size;
  }
}

TEST(ParseNumstat, RawStatusesMatchFiles) {
  using namespace std::string_literals;
  // Captured with -z from a commit that renamed one file and added a text and a binary file, one
  // of them named with a tab and a quote that plain output would C-quote.
  const std::string captured =
      ":100644 100644 7be73ce 7be73ce R100\0f.txt\0g.txt\0"
      ":000000 100644 0000000 587be6b A\0say \"hi\"\t.txt\0"
      ":000000 100644 0000000 bdc955b A\0y.bin\0"
      "0\t0\t\0f.txt\0g.txt\0"
      "1\t0\tsay \"hi\"\t.txt\0"
      "-\t-\ty.bin\0"s;
  EXPECT_EQ(parse_numstat(captured), (std::vector<CommitFile>{{"f.txt => g.txt", FileStatus::renamed, 0, 0},
                                                              {"say \"hi\"\t.txt", FileStatus::added, 1, 0},
                                                              {"y.bin", FileStatus::added, 0, 0}}));
  // One raw entry missing: the numstat entries keep their provisional statuses.
  EXPECT_EQ(parse_numstat(":100644 100644 1 2 M\0x.txt\0" "3\t1\tx.txt\0-\t-\ty.bin\0"s),
            (std::vector<CommitFile>{{"x.txt", FileStatus::modified, 3, 1}, {"y.bin", FileStatus::unknown, 0, 0}}));
  EXPECT_EQ(parse_numstat(":1 2 3 4 T\0a\0:1 2 3 4 X\0b\0:\0c\0+2\tjunk\ta\0" "1\t1\tb\0" "1\t1\tc\0"s),
            (std::vector<CommitFile>{{"a", FileStatus::modified, 2, 0},
                                     {"b", FileStatus::unknown, 1, 1},
                                     {"c", FileStatus::unknown, 1, 1}}));
  // A path that begins with ":" is read where a path belongs, not as a raw entry.
  EXPECT_EQ(parse_numstat(":1 2 3 4 M\0:odd\0" "2\t2\t:odd\0"s),
            (std::vector<CommitFile>{{":odd", FileStatus::modified, 2, 2}}));
  EXPECT_TRUE(parse_numstat("").empty());
}

TEST(ParseNumstat, RenamesReadAsGitShowsThem) {
  // Expected texts captured from git's own numstat of the same renames.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a/b/c.txt", "a/d/c.txt", "a/{b => d}/c.txt"},
      {"same/dir.txt", "same/file.txt", "same/{dir.txt => file.txt}"},
      {"src/deep/main.c", "src/main.c", "src/{deep => }/main.c"},
      {"top.txt", "sub/top.txt", "top.txt => sub/top.txt"},
      {"x/y.txt", "z/y.txt", "{x => z}/y.txt"},
      {"f.txt", "g.txt", "f.txt => g.txt"},
  };
  for (const auto& [from, to, expected] : cases) EXPECT_EQ(rename_text(from, to), expected) << from;
}

TEST(ParseBlame, LaterGroupsBorrowTheFirstGroupsMeta) {
  // Captured: "first" owns lines 1 and 3, "second" line 2; the third group has no author lines.
  const std::string captured =
      "dc3a9c19fc95ea70c31aae8b8eb54c8791d70d66 1 1 1\nauthor Ada\nauthor-mail <a@e.com>\n"
      "author-time 1704164645\nauthor-tz +0000\ncommitter Ada\nsummary first\nboundary\nfilename f.txt\n\ta\n"
      "1e23a0aa6220bb86e81e72f3b80ac19be554274e 2 2 1\nauthor Bo\nauthor-time 1704164700\nsummary second\n"
      "previous dc3a9c19fc95ea70c31aae8b8eb54c8791d70d66 f.txt\nfilename f.txt\n\tB\n"
      "dc3a9c19fc95ea70c31aae8b8eb54c8791d70d66 3 3 1\n\tc\n"
      "0000000000000000000000000000000000000000 4 4 1\nauthor Not Committed Yet\nauthor-time 1704164800\n"
      "summary Version of f.txt from f.txt\n\td\n";
  const auto lines = parse_blame(captured);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], (BlameLine{1, "dc3a9c19fc95ea70c31aae8b8eb54c8791d70d66", "dc3a9c19", "Ada", 1704164645,
                                 "first", false}));
  EXPECT_EQ(lines[1].author, "Bo");
  EXPECT_EQ(lines[1].line, 2u);
  EXPECT_EQ(lines[2], (BlameLine{3, "dc3a9c19fc95ea70c31aae8b8eb54c8791d70d66", "dc3a9c19", "Ada", 1704164645,
                                 "first", false}));
  EXPECT_TRUE(lines[3].uncommitted);
  EXPECT_EQ(lines[3].short_hash, "00000000");
}

TEST(ParseBlame, TakesSha256Hashes) {
  const std::string sha256(64, 'a');
  const auto lines = parse_blame(sha256 + " 1 1 1\nauthor Ada\nauthor-time 5\nsummary x\n\tline\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].hash, sha256);
  EXPECT_EQ(lines[0].short_hash, "aaaaaaaa");
}

TEST(ParseBlame, IgnoresWhatItCannotPlace) {
  EXPECT_TRUE(parse_blame(std::string(50, 'a') + " 1 1 1\nauthor Ada\nsummary x\n\tline\n").empty());
  EXPECT_TRUE(parse_blame("\torphan content\n").empty());
  const auto odd = parse_blame(std::string(39, 'a') + "g 1 1 1\n" + std::string(40, 'b') + " 1\n\tx\n");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].line, 0u);
  EXPECT_EQ(odd[0].author, "");
}

TEST(ParseBlame, AuthorTimes) {
  const std::pair<std::string, int64_t> cases[] = {
      {"1704164645", 1704164645}, {"+5", 5}, {"-5", -5}, {"+-5", 0}, {"x", 0}, {"", 0}, {"12 ", 0},
      {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 0},
  };
  for (const auto& [value, expected] : cases) {
    const auto lines = parse_blame(std::string(40, 'a') + " 1 1 1\nauthor Ada\nauthor-time " + value + "\n\tx\n");
    ASSERT_EQ(lines.size(), 1u) << value;
    EXPECT_EQ(lines[0].time, expected) << value;
  }
}

TEST(Lines, SplitAndRead) {
  EXPECT_EQ(split_lines("a\r\nb\n\nc\n"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(nonempty_lines("\n a \n\n b\r\n"), (std::vector<std::string>{"a ", " b"}));
  EXPECT_EQ(read_u32("+7"), 7u);
  EXPECT_EQ(read_u32("+"), std::nullopt);
  EXPECT_EQ(read_u32("-1"), std::nullopt);
  EXPECT_EQ(read_u32("4294967296"), std::nullopt);
}

}  // namespace
}  // namespace tovran::git

#include <gtest/gtest.h>

#include "tovran-git/git.hpp"
#include "tovran-git/test_repo.hpp"

namespace tovran::git {
namespace {

using testing::Remote;
using testing::Repo;

Contents whole(std::string bytes) { return {std::move(bytes), false}; }

std::vector<std::string> subjects_of(const std::vector<Commit>& commits) {
  std::vector<std::string> out;
  for (const auto& c : commits) out.push_back(c.subject);
  return out;
}

TEST(History, LogReadsEveryField) {
  Repo repo;
  const auto first = repo.commit("first", "a.txt", "1\n");
  repo.git({"commit", "-q", "--allow-empty", "-m", "second\n\nThe body.\n"});
  repo.git({"tag", "v1"});
  const Git git(repo.dir);
  const auto commits = git.log(200, std::nullopt);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].subject, "second");
  EXPECT_EQ(commits[0].body, "The body.");
  EXPECT_EQ(commits[0].author, "Ada Tester");
  EXPECT_EQ(commits[0].email, "ada@example.com");
  EXPECT_EQ(commits[0].date, "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(commits[0].parents, std::vector<std::string>{first});
  EXPECT_EQ(commits[0].refs, (std::vector<std::string>{"HEAD -> main", "tag: v1"}));
  EXPECT_EQ(commits[0].short_hash, commits[0].hash.substr(0, commits[0].short_hash.size()));
  EXPECT_TRUE(commits[1].parents.empty());

  EXPECT_TRUE(git.log(0, std::nullopt).empty());
  EXPECT_EQ(subjects_of(git.log(200, first)), std::vector<std::string>{"first"});
  EXPECT_TRUE(git.log(200, "no-such-ref").empty());
  EXPECT_EQ(git.last_commit_message(), "second\n\nThe body.");
}

TEST(History, GraphCoversEveryRefButTheStash) {
  Repo repo;
  repo.commit("base", "a.txt", "1\n");
  repo.git({"branch", "side"});
  repo.commit("on main", "a.txt", "2\n");
  repo.git({"checkout", "-q", "side"});
  repo.commit("on side", "b.txt", "1\n");
  repo.write("b.txt", "dirty\n");
  repo.git({"stash", "-q"});
  const Git git(repo.dir);
  auto all = subjects_of(git.log_graph(200, std::nullopt));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"base", "on main", "on side"}));
  EXPECT_EQ(subjects_of(git.log_graph(200, "main")), (std::vector<std::string>{"on main", "base"}));
}

TEST(History, FirstPushStopsAtRemotesAndTheBranchStart) {
  Remote remote;
  const auto& clone = remote.clone;
  clone.commit("local on main", "b.txt", "1\n");
  const Git git(clone.dir);
  // A branch from the clone: only the remotes bound it.
  EXPECT_EQ(subjects_of(git.first_push(50)), std::vector<std::string>{"local on main"});
  // A branch created here records its starting point, so main's local commit is not its own.
  clone.git({"checkout", "-q", "-b", "feature"});
  clone.commit("on feature", "c.txt", "1\n");
  clone.commit("more on feature", "c.txt", "2\n");
  EXPECT_EQ(subjects_of(git.first_push(50)), (std::vector<std::string>{"more on feature", "on feature"}));
  EXPECT_EQ(git.first_push(1).size(), 1u);
  clone.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(git.first_push(50).size(), 3u);
}

TEST(History, SubjectsMergeBaseAndRevisions) {
  Repo repo;
  EXPECT_FALSE(Git(repo.dir).rev_parse("HEAD"));  // nothing committed yet
  const auto base = repo.commit("base", "a.txt", "1\n");
  repo.git({"checkout", "-q", "-b", "topic"});
  repo.commit("t1", "a.txt", "2\n");
  repo.commit("t2", "a.txt", "3\n");
  repo.git({"checkout", "-q", "main"});
  repo.commit("m1", "b.txt", "1\n");
  const Git git(repo.dir);
  EXPECT_EQ(git.subjects("main..topic"), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(git.subjects("topic..topic").empty());
  EXPECT_EQ(git.merge_base("main", "topic"), base);
  EXPECT_FALSE(git.merge_base("main", "missing"));
  EXPECT_EQ(git.rev_parse("main~1"), base);
  EXPECT_FALSE(git.rev_parse("missing"));
}

TEST(History, UnmergedCommitsCountOnlyWhatNoOtherBranchHolds) {
  Repo repo;
  repo.commit("base", "a.txt", "1\n");
  repo.git({"checkout", "-q", "-b", "topic"});
  repo.commit("t1", "t.txt", "1\n");
  repo.commit("t2", "t.txt", "2\n");
  repo.git({"checkout", "-q", "main"});
  const Git git(repo.dir);
  EXPECT_EQ(git.unmerged_commits("topic"), 2u);
  repo.git({"branch", "holder", "topic"});
  EXPECT_EQ(git.unmerged_commits("topic"), 0u);
  EXPECT_EQ(git.unmerged_commits("no-such-branch"), 0u);
}

TEST(History, FileReads) {
  Repo repo;
  const auto root = repo.commit("root", "a.txt", "one\n\n\n");
  repo.write("a.txt", "two\n");
  repo.git({"rm", "-q", "--cached", "a.txt"});
  repo.git({"add", "a.txt"});
  const auto second = repo.commit("second");
  const Git git(repo.dir);
  EXPECT_EQ(git.show_file(root, "a.txt"), whole("one\n\n\n"));
  EXPECT_FALSE(git.show_file(root, "missing.txt"));
  EXPECT_EQ(git.file_at_commit(root, "a.txt"), std::pair(whole(""), whole("one\n\n\n")));
  EXPECT_EQ(git.file_at_commit(second, "a.txt"), std::pair(whole("one\n\n\n"), whole("two\n")));
  const auto stages = git.conflict_stages("a.txt");
  EXPECT_FALSE(stages.base || stages.ours || stages.theirs);

  EXPECT_EQ(git.diff_patch("a.txt", false), whole(""));
  repo.write("a.txt", "three\n");
  const auto patch = git.diff_patch("a.txt", false).bytes;
  EXPECT_NE(patch.find("-two\n+three\n"), std::string::npos);
  EXPECT_EQ(git.diff_patch("a.txt", true), whole(""));
}

TEST(History, ConflictStagesOfAFileAddedOnBothSides) {
  Repo repo;
  repo.commit("base", "x.txt", "x\n");
  repo.git({"checkout", "-q", "-b", "topic"});
  repo.commit("topic adds", "new.txt", "theirs\n");
  repo.git({"checkout", "-q", "main"});
  repo.commit("main adds", "new.txt", "ours\n");
  EXPECT_THROW(repo.git({"merge", "topic"}), std::runtime_error);
  const auto stages = Git(repo.dir).conflict_stages("new.txt");
  EXPECT_FALSE(stages.base);
  EXPECT_EQ(stages.ours, whole("ours\n"));
  EXPECT_EQ(stages.theirs, whole("theirs\n"));
}

TEST(History, CommitDetailListsFilesWithUnquotedNames) {
  Repo repo;
  repo.commit("base", "old.txt", "same content that is long enough to be found as a rename\n");
  repo.git({"mv", "old.txt", "new.txt"});
  repo.write("\xc3\xa9.txt", "1\n2\n");
  repo.write("bin.dat", std::string("\0\1\2", 3));
  const auto hash = repo.commit("change");
  const Git git(repo.dir);
  const auto detail = git.commit_detail(hash);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->commit.subject, "change");
  EXPECT_EQ(detail->files, (std::vector<CommitFile>{{"bin.dat", FileStatus::added, 0, 0},
                                                    {"old.txt => new.txt", FileStatus::renamed, 0, 0},
                                                    {"\xc3\xa9.txt", FileStatus::added, 2, 0}}));
  EXPECT_FALSE(git.commit_detail("0123456789abcdef0123456789abcdef01234567"));
}

// Replaced with U+FFFD, the name would match no file (see names_test.cpp for the round trip).
TEST(History, NonUtf8FileNamesKeepTheirBytes) {
  Repo repo;
  repo.commit("base", "a.txt", "1\n");
  repo.write("caf\xe9.txt", "x\n");
  const auto status = Git(repo.dir).status();
  ASSERT_EQ(status.unstaged.size(), 1u);
  EXPECT_EQ(status.unstaged[0].path, "caf\xe9.txt");
  EXPECT_EQ(status.unstaged[0].absolute_path, repo.dir / "caf\xe9.txt");
}

TEST(History, BlameOfTheFileAndOfUnsavedText) {
  Repo repo;
  const auto first = repo.commit("first", "f.txt", "a\nb\nc\n");
  repo.commit("second", "f.txt", "a\nB\nc\n");
  const Git git(repo.dir);
  const auto lines = git.blame("f.txt");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].summary, "first");
  EXPECT_EQ(lines[1].summary, "second");
  EXPECT_EQ(lines[2].summary, "first");  // a later group of the first commit
  EXPECT_EQ(lines[2].author, "Ada Tester");
  EXPECT_EQ(lines[2].time, 1704164645);

  const auto same = git.blame_text("f.txt", std::nullopt, std::nullopt);
  EXPECT_EQ(same, lines);
  const auto unsaved = git.blame_text("f.txt", std::nullopt, "a\nB\nc\nnew line");
  ASSERT_EQ(unsaved.size(), 4u);
  EXPECT_TRUE(unsaved[3].uncommitted);
  EXPECT_FALSE(unsaved[0].uncommitted);
  const auto at_first = git.blame_text("f.txt", first, std::nullopt);
  ASSERT_EQ(at_first.size(), 3u);
  EXPECT_EQ(at_first[1].summary, "first");
  EXPECT_TRUE(git.blame("missing.txt").empty());
}

TEST(History, BlameInASha256RepositoryNamesItsLongHashes) {
  Repo repo({"--object-format=sha256"});
  repo.commit("first", "f.txt", "a\nb\n");
  const Git git(repo.dir);
  const std::string hash = git.log(1, std::nullopt).at(0).hash;
  ASSERT_EQ(hash.size(), 64u);
  const auto lines = git.blame("f.txt");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].hash, hash);
  EXPECT_EQ(lines[1].short_hash, hash.substr(0, 8));
  EXPECT_EQ(lines[1].summary, "first");
  EXPECT_FALSE(lines[1].uncommitted);
}

}  // namespace
}  // namespace tovran::git

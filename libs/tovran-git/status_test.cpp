#include <gtest/gtest.h>

#include "tovran-git/git.hpp"
#include "tovran-git/test_repo.hpp"

namespace tovran::git {
namespace {

using testing::Repo;
using testing::TempDir;

// main and topic both change a.txt from the same base, so bringing topic over stops on a.txt.
struct Diverged : Repo {
  std::string topic;
  Diverged() {
    commit("base", "a.txt", "base\n");
    git({"checkout", "-q", "-b", "topic"});
    topic = commit("topic change", "a.txt", "topic\n");
    git({"checkout", "-q", "main"});
    commit("main change", "a.txt", "main\n");
  }
};

std::vector<std::string> kinds(const Status& status) {
  std::vector<std::string> out;
  for (const auto& c : status.conflicted) out.push_back(c.path + ": " + c.conflict_kind.value_or("?"));
  return out;
}

TEST(Status, ReadsTheWorkingTree) {
  Repo repo;
  repo.commit("first", "a.txt", "a\n");
  repo.write("a.txt", "staged\n");
  repo.git({"add", "a.txt"});
  repo.write("a.txt", "and modified again\n");
  repo.write("new/file.txt", "n\n");
  const Git git(repo.dir);
  const auto status = git.status();
  EXPECT_TRUE(status.is_repository);
  EXPECT_EQ(status.root, repo.dir);
  EXPECT_EQ(status.branch, "main");
  ASSERT_EQ(status.staged.size(), 1u);
  EXPECT_EQ(status.staged[0].absolute_path, repo.dir / "a.txt");
  ASSERT_EQ(status.unstaged.size(), 2u);
  EXPECT_EQ(status.unstaged[1].path, "new/file.txt");
  EXPECT_EQ(status.unstaged[1].status, FileStatus::untracked);
  EXPECT_FALSE(status.operation);

  const auto summary = git.try_summary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->changed, 3u);  // a.txt counts on both sides
  EXPECT_EQ(summary->conflicted, 0u);
}

TEST(Status, AFileMovedInTheWorkingTreeIsOneEntry) {
  Repo repo;
  repo.commit("first", "a.txt", "a line long enough for git to see the move\n");
  std::filesystem::rename(repo.dir / "a.txt", repo.dir / "b.txt");
  repo.git({"add", "--intent-to-add", "b.txt"});
  const auto status = Git(repo.dir).status();
  EXPECT_TRUE(status.staged.empty());
  ASSERT_EQ(status.unstaged.size(), 1u);
  EXPECT_EQ(status.unstaged[0].path, "b.txt");
  EXPECT_EQ(status.unstaged[0].status, FileStatus::renamed);
}

TEST(Status, OutsideARepositoryIsTheDefaultRecord) {
  TempDir dir;
  const Git git(dir.path());
  const auto status = git.status();
  EXPECT_FALSE(status.is_repository);
  EXPECT_TRUE(status.root.empty());
  EXPECT_TRUE(status.staged.empty() && status.unstaged.empty() && status.conflicted.empty());
  EXPECT_FALSE(git.try_summary());
  EXPECT_FALSE(git.current_operation());
}

TEST(Status, EachConflictKindOfAStoppedMerge) {
  Repo repo;
  repo.write("both.txt", "base\n");
  repo.write("theirs-deletes.txt", "base\n");
  repo.write("renamed.txt", "renamed on both sides, differently\n");
  repo.commit("base", "we-delete.txt", "base\n");
  repo.git({"checkout", "-q", "-b", "topic"});
  repo.git({"mv", "renamed.txt", "topic-name.txt"});
  repo.write("both.txt", "topic\n");
  repo.write("added.txt", "topic\n");
  repo.write("we-delete.txt", "topic edit\n");
  repo.git({"rm", "-q", "theirs-deletes.txt"});
  repo.commit("topic");
  repo.git({"checkout", "-q", "main"});
  repo.write("both.txt", "main\n");
  repo.write("added.txt", "main\n");
  repo.write("theirs-deletes.txt", "main edit\n");
  repo.git({"rm", "-q", "we-delete.txt"});
  repo.git({"mv", "renamed.txt", "main-name.txt"});
  repo.commit("main");

  const Git git(repo.dir);
  const auto merged = git.merge("topic");
  EXPECT_FALSE(merged.ok);
  EXPECT_NE(merged.message->find("CONFLICT"), std::string::npos);
  const auto status = git.status();
  EXPECT_EQ(status.operation, Operation::merge);
  EXPECT_EQ(kinds(status), (std::vector<std::string>{"added.txt: both added", "both.txt: both modified",
                                                     "main-name.txt: added by us", "renamed.txt: both deleted",
                                                     "theirs-deletes.txt: deleted by them",
                                                     "topic-name.txt: added by them", "we-delete.txt: deleted by us"}));
  EXPECT_TRUE(status.staged.empty());
  EXPECT_EQ(git.try_summary()->conflicted, 7u);

  EXPECT_TRUE(git.abort_operation().ok);
  EXPECT_FALSE(git.current_operation());
  EXPECT_EQ(repo.read("both.txt"), "main\n");
}

TEST(Status, ContinuingAMergeCommitsIt) {
  Diverged repo;
  const Git git(repo.dir);
  EXPECT_FALSE(git.merge("topic").ok);
  const auto refused = git.continue_operation();
  EXPECT_FALSE(refused.ok);  // still unresolved
  repo.write("a.txt", "resolved\n");
  repo.git({"add", "a.txt"});
  const auto done = git.continue_operation();
  EXPECT_TRUE(done.ok) << done.message.value_or("");
  EXPECT_FALSE(git.current_operation());
  EXPECT_EQ(repo.git({"log", "-1", "--pretty=%P"}).find(' ') != std::string::npos, true);
}

TEST(Status, OperationsStoppedOnConflicts) {
  struct Case {
    const char* name;
    std::vector<std::string> stop;  // a git command that stops with a.txt in conflict
    Operation expected;
  };
  const Case cases[] = {
      {"rebase, merge back-end", {"rebase", "topic"}, Operation::rebase},
      {"rebase, apply back-end", {"rebase", "--apply", "topic"}, Operation::rebase},
      {"cherry-pick", {"cherry-pick", "topic"}, Operation::cherry_pick},
  };
  for (const auto& c : cases) {
    Diverged repo;
    EXPECT_THROW(repo.git(c.stop), std::runtime_error) << c.name;
    const Git git(repo.dir);
    EXPECT_EQ(git.status().operation, c.expected) << c.name;
    EXPECT_EQ(git.status().conflicted.size(), 1u) << c.name;
    const auto aborted = git.abort_operation();
    EXPECT_TRUE(aborted.ok) << c.name << ": " << aborted.message.value_or("");
    EXPECT_FALSE(git.current_operation()) << c.name;
    EXPECT_EQ(repo.read("a.txt"), "main\n") << c.name;
  }
}

TEST(Status, RevertStoppedOnAConflict) {
  Repo repo;
  const auto first = repo.commit("one", "a.txt", "1\n");
  repo.commit("two", "a.txt", "2\n");
  const Git git(repo.dir);
  const auto reverted = git.revert(first);
  EXPECT_FALSE(reverted.ok);
  EXPECT_EQ(git.current_operation(), Operation::revert);
  repo.write("a.txt", "resolved\n");
  repo.git({"add", "a.txt"});
  const auto done = git.continue_operation();
  EXPECT_TRUE(done.ok) << done.message.value_or("");
  EXPECT_FALSE(git.current_operation());
  EXPECT_EQ(repo.git({"log", "-1", "--pretty=%s"}), "Revert \"one\"");
}

TEST(Status, MarkerPrecedenceAndNothingInProgress) {
  Repo repo;
  const auto head = repo.commit("one", "a.txt", "1\n");
  const Git git(repo.dir);
  EXPECT_EQ(git.abort_operation().message, "Nothing to abort.");
  EXPECT_EQ(git.continue_operation().message, "Nothing to continue.");
  testing::write_file(repo.dir / ".git/REVERT_HEAD", head + "\n");
  EXPECT_EQ(git.current_operation(), Operation::revert);
  testing::write_file(repo.dir / ".git/MERGE_HEAD", head + "\n");
  EXPECT_EQ(git.current_operation(), Operation::merge);
}

TEST(Status, ALinkedWorktreeReadsItsOwnMarkers) {
  Diverged repo;
  const auto linked = repo.temp.path() / "linked";
  repo.git({"worktree", "add", "-q", "-b", "side", linked.string(), "main"});
  EXPECT_THROW(testing::git_in(linked, {"merge", "topic"}), std::runtime_error);
  EXPECT_EQ(Git(linked).current_operation(), Operation::merge);
  EXPECT_FALSE(Git(repo.dir).current_operation());
}

}  // namespace
}  // namespace tovran::git

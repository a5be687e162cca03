#include <gtest/gtest.h>

#include "tovran-git/git.hpp"
#include "tovran-git/test_repo.hpp"

namespace tovran::git {
namespace {

namespace fs = std::filesystem;
using testing::Remote;
using testing::Repo;

std::string head_subject(const Repo& repo) { return repo.git({"log", "-1", "--pretty=%s"}); }

TEST(Commit, PlainAmendedAndWithAChattyHook) {
  Repo repo;
  repo.commit("base", "a.txt", "1\n");
  const Git git(repo.dir);
  repo.write("a.txt", "2\n");
  repo.git({"add", "a.txt"});
  auto done = git.commit("second", false);
  ASSERT_TRUE(done.ok) << done.message.value_or("");
  EXPECT_NE(done.output.find("second"), std::string::npos);
  done = git.commit("second, reworded", true);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(head_subject(repo), "second, reworded");
  EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "2");

  testing::write_file(repo.dir / ".git/hooks/pre-commit", "#!/bin/sh\necho 'lint: 2 warnings' >&2\n");
  fs::permissions(repo.dir / ".git/hooks/pre-commit", fs::perms::owner_all);
  repo.write("a.txt", "3\n");
  repo.git({"add", "a.txt"});
  done = git.commit("third", false);
  ASSERT_TRUE(done.ok);
  EXPECT_TRUE(done.output.starts_with("lint: 2 warnings\n[main ")) << done.output;

  done = git.commit("nothing staged", false);
  EXPECT_FALSE(done.ok);
}

TEST(Commit, OutcomeOfTheRun) {
  const std::string stopped = "The commit was stopped after 10 minutes: a hook was still running.";
  struct Case {
    proc::ExecResult run;
    GitOutcome expected;
  };
  const Case cases[] = {
      {{"", "", std::nullopt, true}, {"", stopped, false}},
      {{"partial", " hook: still linting \n", std::nullopt, true}, {"", stopped + "\n\nhook: still linting", false}},
      {{"[main 1] x\n", "hook said\n", 0, false}, {"hook said\n[main 1] x", std::nullopt, true}},
      {{"", "only stderr\n", 0, false}, {"only stderr", std::nullopt, true}},
      {{"[main 1] x\n", "", 0, false}, {"[main 1] x", std::nullopt, true}},
      {{"nothing to commit\n", "", 1, false}, {"nothing to commit\n", "nothing to commit", false}},
  };
  for (const auto& c : cases) {
    const auto got = commit_outcome(c.run);
    EXPECT_EQ(got.ok, c.expected.ok) << c.run.stderr_text;
    EXPECT_EQ(got.output, c.expected.output) << c.run.stderr_text;
    EXPECT_EQ(got.message, c.expected.message) << c.run.stderr_text;
  }
}

TEST(Commit, SquashFoldsEverythingAfterTheBase) {
  Repo repo;
  const auto base = repo.commit("base", "a.txt", "1\n");
  repo.commit("two", "a.txt", "2\n");
  repo.commit("three", "b.txt", "3\n");
  const Git git(repo.dir);
  repo.write("c.txt", "staged\n");
  repo.git({"add", "c.txt"});
  auto squashed = git.squash(base, "all in one");
  EXPECT_FALSE(squashed.ok);
  EXPECT_EQ(squashed.message, "Commit or unstage your staged changes before squashing.");
  EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "3");

  repo.git({"rm", "-q", "--cached", "c.txt"});
  squashed = git.squash(base, "all in one");
  ASSERT_TRUE(squashed.ok) << squashed.message.value_or("");
  EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "2");
  EXPECT_EQ(head_subject(repo), "all in one");
  EXPECT_EQ(repo.git({"show", "HEAD:b.txt"}), "3");
}

TEST(Branches, CreateDeleteRenameAndTracking) {
  Remote remote;
  const auto& repo = remote.clone;
  const Git git(repo.dir);
  EXPECT_TRUE(git.create_branch("side", false, std::nullopt).ok);
  EXPECT_EQ(repo.git({"branch", "--show-current"}), "main");
  EXPECT_TRUE(git.create_branch("work", true, "side").ok);
  EXPECT_EQ(repo.git({"branch", "--show-current"}), "work");
  repo.commit("unmerged", "w.txt", "w\n");
  repo.git({"checkout", "-q", "main"});
  EXPECT_FALSE(git.delete_branch("work", false).ok);
  EXPECT_TRUE(git.delete_branch("work", true).ok);
  EXPECT_TRUE(git.rename_branch("side", "renamed").ok);
  EXPECT_TRUE(git.has_ref("refs/heads/renamed"));

  repo.commit("ahead", "a.txt", "ahead\n");
  testing::git_in(remote.other_clone(), {"commit", "-q", "--allow-empty", "-m", "from elsewhere"});
  testing::git_in(remote.temp.path() / "other", {"push", "-q", "origin", "main"});
  repo.git({"fetch", "-q"});
  const auto branches = git.branches();
  ASSERT_EQ(branches.size(), 3u);
  EXPECT_EQ(branches[0], (Branch{"main", true, false, "origin/main", 1, 1, false}));
  EXPECT_EQ(branches[1].name, "renamed");
  EXPECT_EQ(branches[2], (Branch{"origin/main", false, true, std::nullopt, 0, 0, false}));
}

// A clone whose origin has a branch "feature" two commits ahead of main.
struct WithFeature : Remote {
  WithFeature() {
    clone.git({"checkout", "-q", "-b", "feature"});
    clone.commit("f1", "f.txt", "1\n");
    clone.commit("f2", "f.txt", "2\n");
    clone.git({"push", "-q", "-u", "origin", "feature"});
    clone.git({"checkout", "-q", "main"});
  }
};

TEST(Checkout, RemoteBranches) {
  {
    WithFeature fixture;
    fixture.clone.git({"branch", "-q", "-D", "feature"});
    const Git git(fixture.clone.dir);
    EXPECT_EQ(git.local_for_remote("origin/feature"), (std::pair<std::string, std::string>{"origin/feature", "feature"}));
    EXPECT_FALSE(git.local_for_remote("main"));
    EXPECT_FALSE(git.local_for_remote("origin/missing"));
    ASSERT_TRUE(git.checkout("origin/feature").ok);
    EXPECT_EQ(fixture.clone.git({"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");
  }
  {
    WithFeature fixture;  // local feature two commits behind: switched and brought up
    fixture.clone.git({"branch", "-q", "-f", "feature", "main"});
    const Git git(fixture.clone.dir);
    ASSERT_TRUE(git.checkout("origin/feature").ok);
    EXPECT_EQ(git.rev_parse("HEAD"), git.rev_parse("origin/feature"));
  }
  {
    WithFeature fixture;  // diverged: switched only
    fixture.clone.git({"checkout", "-q", "-B", "feature", "main"});
    fixture.clone.commit("local only", "l.txt", "l\n");
    fixture.clone.git({"checkout", "-q", "main"});
    const Git git(fixture.clone.dir);
    const auto done = git.checkout("origin/feature");
    ASSERT_TRUE(done.ok);
    EXPECT_EQ(fixture.clone.git({"branch", "--show-current"}), "feature");
    EXPECT_EQ(head_subject(fixture.clone), "local only");
  }
  {
    WithFeature fixture;  // behind, but an untracked file is in the fast-forward's way
    fixture.clone.git({"branch", "-q", "-f", "feature", "main"});
    fixture.clone.write("f.txt", "untracked\n");
    const Git git(fixture.clone.dir);
    const auto done = git.checkout("origin/feature");
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.output, "Switched to feature, but it could not be brought up to origin/feature.");
    EXPECT_EQ(fixture.clone.read("f.txt"), "untracked\n");
  }
}

TEST(Checkout, RemoteHeadLongestRemoteAndPlainNames) {
  WithFeature fixture;
  auto& clone = fixture.clone;
  clone.git({"remote", "set-head", "origin", "main"});
  const Git git(clone.dir);
  EXPECT_EQ(git.local_for_remote("origin/HEAD"), (std::pair<std::string, std::string>{"origin/main", "main"}));

  clone.git({"remote", "add", "team", fixture.origin.string()});
  clone.git({"remote", "add", "team/a", fixture.origin.string()});
  clone.git({"update-ref", "refs/remotes/team/a/x", "HEAD"});
  EXPECT_EQ(git.local_for_remote("team/a/x"), (std::pair<std::string, std::string>{"team/a/x", "x"}));

  clone.git({"branch", "origin/feature-copy"});
  clone.git({"update-ref", "refs/remotes/origin/feature-copy", "HEAD"});
  EXPECT_FALSE(git.local_for_remote("origin/feature-copy"));  // a local branch of that name wins
  EXPECT_TRUE(git.checkout("origin/feature-copy").ok);
  EXPECT_EQ(clone.git({"branch", "--show-current"}), "origin/feature-copy");
}

TEST(Checkout, ANameThatIsAFileNeverDiscardsItsChanges) {
  Repo repo;
  repo.commit("base", "notes.txt", "committed\n");
  repo.write("notes.txt", "unsaved work\n");
  const auto done = Git(repo.dir).checkout("notes.txt");
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(repo.read("notes.txt"), "unsaved work\n");
}

TEST(Stash, PushListApplyDropPop) {
  Repo repo;
  repo.commit("base", "a.txt", "1\n");
  const Git git(repo.dir);
  repo.write("a.txt", "first change\n");
  EXPECT_TRUE(git.stash(std::nullopt).ok);
  repo.write("new.txt", "untracked\n");
  EXPECT_TRUE(git.stash("named").ok);
  EXPECT_FALSE(fs::exists(repo.dir / "new.txt"));  // untracked files go along
  const auto list = git.stash_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (StashEntry{0, "On main: named"}));
  EXPECT_TRUE(list[1].message.starts_with("WIP on main:"));

  EXPECT_TRUE(git.stash_apply(1).ok);
  EXPECT_EQ(repo.read("a.txt"), "first change\n");
  repo.git({"checkout", "-q", "--", "a.txt"});
  EXPECT_TRUE(git.stash_drop(1).ok);
  EXPECT_FALSE(git.stash_apply(5).ok);
  EXPECT_TRUE(git.stash_pop().ok);
  EXPECT_EQ(repo.read("new.txt"), "untracked\n");
  EXPECT_TRUE(git.stash_list().empty());
}

}  // namespace
}  // namespace tovran::git

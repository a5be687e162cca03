#include "tovran-git/worktrees.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tovran-git/test_repo.hpp"

namespace tovran::git {
namespace {

namespace fs = std::filesystem;
using testing::Repo;
using testing::TempDir;

TEST(WorktreeNames, Table) {
  const std::pair<std::string, std::string> names[] = {
      {"feature/login", "feature-login"}, {"fix: \xc3\xbc" "ber!", "fix-ber"}, {"..hidden.", "hidden"},
      {"a__b.c", "a__b.c"},               {"   ", "worktree"},               {"///", "worktree"},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(worktrees::directory_name(name), expected) << name;

  const std::pair<std::string, std::string> prefixes[] = {
      {"/work/app-worktrees/feature-login", "worktree:feature-login:"},
      {"/", "worktree:worktree:"},
      {"Feature X", "worktree:Feature-X:"},
      {"feature/x", "worktree:x:"},
      {"/work/app-worktrees/trailing/", "worktree:trailing:"},
  };
  for (const auto& [path, expected] : prefixes) EXPECT_EQ(worktrees::task_prefix(path), expected) << path;

  EXPECT_EQ(worktrees::default_root("/Users/me/app"), "/Users/me/app-worktrees");
  EXPECT_EQ(worktrees::default_root("/"), "/repository-worktrees");
}

TEST(WorktreePaths, CompareAsWrittenThenResolved) {
  TempDir dir;
  const auto real = dir.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir.path() / "link");
  EXPECT_TRUE(worktrees::same_path("/a/b/", "/a//b"));
  EXPECT_FALSE(worktrees::same_path("/a/b", "/a/c"));
  EXPECT_TRUE(worktrees::same_path(dir.path() / "link", real));
  EXPECT_TRUE(worktrees::contains(real, real / "not/yet/there.txt"));
  EXPECT_TRUE(worktrees::contains(dir.path() / "link", real / "x"));
  EXPECT_FALSE(worktrees::contains(real / "x", real));
  EXPECT_FALSE(worktrees::contains(dir.path() / "re", real));
  EXPECT_EQ(worktrees::resolved(dir.path() / "link" / "missing" / "f"), real / "missing" / "f");
  // A folder not made yet, written with a trailing separator, still resolves through the link.
  EXPECT_EQ(worktrees::resolved((dir.path() / "link" / "missing").string() + "/"), real / "missing");
  EXPECT_TRUE(worktrees::contains(real, (dir.path() / "link" / "missing").string() + "/"));
}

TEST(WorktreePaths, MiseFoldersGoFirst) {
  EXPECT_EQ(worktrees::prepend_paths("/opt/mise/node/bin\nrelative/bin\n  /opt/mise/go/bin  \n", "/usr/bin:/bin"),
            "/opt/mise/node/bin:/opt/mise/go/bin:/usr/bin:/bin");
  EXPECT_EQ(worktrees::prepend_paths("/opt/a\n", nullptr), "/opt/a");
  EXPECT_EQ(worktrees::prepend_paths("relative\n\n", "/usr/bin"), std::nullopt);
  EXPECT_EQ(worktrees::prepend_paths("/opt/a:b\n", "/usr/bin"), std::nullopt);
}

const WorktreeRow& row_named(const std::vector<WorktreeRow>& rows, const std::string& name) {
  for (const auto& row : rows) {
    if (row.name == name) return row;
  }
  throw std::runtime_error("no row " + name);
}

// A repository with commits on main, a linked worktree on its own branch inside the main working
// tree and a detached one beside it.
struct WithWorktrees : Repo {
  fs::path inner, detached;
  WithWorktrees() {
    commit("base", "a.txt", "1\n");
    write(".gitignore", "nested/\n");
    commit("ignore nested");
    inner = dir / "nested" / "inner";
    detached = temp.path() / "detached";
    git({"worktree", "add", "-q", "-b", "inner", inner.string()});
    git({"worktree", "add", "-q", "--detach", detached.string()});
  }
};

TEST(WorktreeRows, ListWithSummariesAndTheActiveRow) {
  WithWorktrees repo;
  testing::write_file(repo.detached / "a.txt", "changed\n");
  const Git git(repo.dir);
  auto rows = git.worktree_rows((repo.inner / "src" / "file.txt").string());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].main);
  EXPECT_EQ(rows[0].name, "main");
  EXPECT_FALSE(rows[0].active);  // the inner worktree is the closer one
  const auto& inner = row_named(rows, "inner");
  EXPECT_TRUE(inner.active);
  EXPECT_EQ(inner.task_prefix, "worktree:inner:");
  const auto& detached = row_named(rows, "detached");
  EXPECT_FALSE(detached.active);
  EXPECT_EQ(detached.branch, std::nullopt);
  ASSERT_TRUE(detached.summary);
  EXPECT_TRUE(detached.summary->detached);
  EXPECT_EQ(detached.summary->changed, 1u);

  rows = git.worktree_rows(std::nullopt);
  for (const auto& row : rows) EXPECT_FALSE(row.active);
}

TEST(WorktreeRows, LockedAndPrunable) {
  WithWorktrees repo;
  repo.git({"worktree", "lock", "--reason", "in use", repo.inner.string()});
  fs::remove_all(repo.detached);
  const auto rows = Git(repo.dir).worktree_rows(std::nullopt);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(row_named(rows, "inner").locked);
  EXPECT_EQ(row_named(rows, "inner").lock_reason, "in use");
  EXPECT_TRUE(row_named(rows, "detached").prunable);
  EXPECT_FALSE(row_named(rows, "detached").summary);
  EXPECT_TRUE(Git(repo.dir).worktree_prune().ok);
  EXPECT_EQ(Git(repo.dir).worktrees().size(), 2u);
}

TEST(WorktreeRows, AWorktreeOnAnUnbornBranch) {
  WithWorktrees repo;
  testing::git_in(repo.detached, {"checkout", "-q", "--orphan", "fresh"});
  const auto rows = Git(repo.dir).worktree_rows(std::nullopt);
  const auto& fresh = row_named(rows, "fresh");
  EXPECT_EQ(fresh.branch, "fresh");
  ASSERT_TRUE(fresh.summary);
  EXPECT_EQ(fresh.summary->branch, "fresh");
  EXPECT_FALSE(fresh.summary->detached);
}

TEST(WorktreeRows, ForSeveralRepositories) {
  WithWorktrees repo;
  TempDir not_a_repository;
  const auto lists = worktrees::worktree_rows_for({repo.dir.string(), not_a_repository.path().string()}, std::nullopt);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].size(), 3u);
  EXPECT_TRUE(lists[1].empty());
  EXPECT_TRUE(worktrees::worktree_rows_for({}, std::nullopt).empty());
}

TEST(WorktreeCheck, WhatDiscardingWouldLose) {
  WithWorktrees repo;
  const Git git(repo.dir);
  auto check = git.worktree_check(repo.inner.string());
  EXPECT_EQ(check.branch, "inner");
  EXPECT_EQ(check.unmerged_commits, 0u);
  EXPECT_TRUE(check.safe);

  testing::git_in(repo.inner, {"commit", "-q", "--allow-empty", "-m", "only here"});
  check = git.worktree_check(repo.inner.string());
  EXPECT_EQ(check.unmerged_commits, 1u);
  EXPECT_FALSE(check.safe);

  testing::write_file(repo.detached / "a.txt", "changed\n");
  check = git.worktree_check(repo.detached.string());
  EXPECT_EQ(check.branch, std::nullopt);
  EXPECT_EQ(check.changed, 1u);
  EXPECT_FALSE(check.safe);

  // A detached HEAD's own commits are on no branch: the worktree is all that holds them.
  testing::git_in(repo.detached, {"commit", "-q", "-am", "detached work"});
  check = git.worktree_check(repo.detached.string());
  EXPECT_EQ(check.unmerged_commits, 1u);
  EXPECT_EQ(check.changed, 0u);
  EXPECT_FALSE(check.safe);
  repo.git({"branch", "keeper", testing::git_in(repo.detached, {"rev-parse", "HEAD"})});
  EXPECT_TRUE(git.worktree_check(repo.detached.string()).safe);

  repo.git({"worktree", "lock", repo.inner.string()});
  testing::git_in(repo.inner, {"reset", "-q", "--hard", "main"});
  check = worktrees::worktree_check_in(repo.dir, repo.inner.string());
  EXPECT_TRUE(check.locked);
  EXPECT_EQ(check.unmerged_commits, 0u);
  EXPECT_FALSE(check.safe);

  check = git.worktree_check((repo.temp.path() / "nowhere").string());
  EXPECT_FALSE(check.safe);
  EXPECT_FALSE(check.locked);
}

TEST(WorktreeCreate, RefusalsAndTheNewRow) {
  Repo repo;
  repo.commit("base", "a.txt", "1\n");
  const Git git(repo.dir);
  const auto root = repo.temp.path() / "repo-worktrees";
  auto created = git.worktree_create(root, "  ", true, std::nullopt);
  EXPECT_FALSE(created.ok);
  EXPECT_EQ(created.error, "Name the branch this worktree is for.");
  EXPECT_FALSE(fs::exists(root));

  created = git.worktree_create(root, " feature/x ", true, std::nullopt);
  ASSERT_TRUE(created.ok) << created.error.value_or("");
  ASSERT_TRUE(created.worktree);
  EXPECT_EQ(created.worktree->path, root / "feature-x");
  EXPECT_EQ(created.worktree->branch, "feature/x");
  ASSERT_TRUE(created.worktree->summary);
  EXPECT_EQ(created.worktree->summary->branch, "feature/x");

  created = git.worktree_create(root, "feature/x", true, std::nullopt);
  EXPECT_FALSE(created.ok);
  EXPECT_EQ(created.error, (root / "feature-x").string() + " already exists. Remove it, or choose another name.");

  created = git.worktree_create(root, "other", false, std::nullopt);  // no such branch to check out
  EXPECT_FALSE(created.ok);
  EXPECT_FALSE(created.error->empty());
}

TEST(WorktreeAdd, BaseAndExistingBranchAndMiseFolders) {
  Repo repo;
  const auto base = repo.commit("base", "a.txt", "1\n");
  repo.commit("later", "a.txt", "2\n");
  repo.git({"branch", "existing"});
  // A fake mise names a tool folder; the post-checkout hook shows what PATH the add gave git.
  const auto tools = repo.temp.path() / "tools";
  testing::write_file(tools / "mise", "#!/bin/sh\necho /opt/tool/bin\necho relative/bin\n");
  fs::permissions(tools / "mise", fs::perms::owner_all);
  testing::write_file(repo.dir / ".git/hooks/post-checkout", "#!/bin/sh\necho \"$PATH\" > '" + (repo.temp.path() / "seen-path").string() + "'\n");
  fs::permissions(repo.dir / ".git/hooks/post-checkout", fs::perms::owner_all);
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", (tools.string() + ":" + saved).c_str(), 1);
  const Git git(repo.dir);
  const auto added = git.worktree_add(repo.temp.path() / "from-base", "from-base", true, base);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(added.ok) << added.message.value_or("");
  EXPECT_EQ(testing::git_in(repo.temp.path() / "from-base", {"rev-parse", "HEAD"}), base);
  const auto seen = testing::read_file(repo.temp.path() / "seen-path");
  // git puts its own exec folder in front for hooks; the tool folder follows, then the old PATH.
  EXPECT_NE(seen.find("/opt/tool/bin:" + tools.string() + ":"), std::string::npos) << "[" << seen << "]";

  const auto plain = git.worktree_add(repo.temp.path() / "existing", "existing", false, base);
  ASSERT_TRUE(plain.ok) << plain.message.value_or("");
  EXPECT_EQ(testing::git_in(repo.temp.path() / "existing", {"branch", "--show-current"}), "existing");
}

TEST(WorktreeDiscard, RefusesTheRepositoryAndForcesOnlyWhenAsked) {
  WithWorktrees repo;
  const Git git(repo.dir);
  const auto itself = git.worktree_discard(repo.dir, false);
  EXPECT_FALSE(itself.ok);
  EXPECT_EQ(itself.message, "That is the repository itself, not a worktree. Open another folder instead.");

  testing::write_file(repo.detached / "a.txt", "local work\n");
  EXPECT_FALSE(git.worktree_discard(repo.detached, false).ok);
  EXPECT_EQ(testing::read_file(repo.detached / "a.txt"), "local work\n");

  repo.git({"worktree", "lock", repo.inner.string()});
  EXPECT_FALSE(worktrees::worktree_discard_in(repo.dir, repo.inner.string(), false).ok);
  EXPECT_TRUE(fs::exists(repo.inner));
  EXPECT_TRUE(worktrees::worktree_discard_in(repo.dir, repo.inner.string(), true).ok);
  EXPECT_FALSE(fs::exists(repo.inner));

  fs::remove_all(repo.detached);
  EXPECT_TRUE(git.worktree_discard(repo.detached, false).ok);
  EXPECT_EQ(git.worktrees().size(), 1u);
}

// A repository whose tree holds a submodule, and a linked worktree with that submodule checked out.
struct WithSubmodule {
  Repo lib;
  Repo repo;
  fs::path linked;
  WithSubmodule() {
    lib.commit("lib", "lib.txt", "lib\n");
    repo.commit("base", "a.txt", "1\n");
    repo.git({"submodule", "add", "-q", lib.dir.string(), "lib"});
    repo.commit("add lib");
    linked = repo.temp.path() / "linked";
    repo.git({"worktree", "add", "-q", "-b", "linked", linked.string()});
    testing::git_in(linked, {"submodule", "update", "-q", "--init"});
  }
};

TEST(WorktreeDiscard, SubmodulesAreForcedOnlyWhenTheWorktreeIsClean) {
  WithSubmodule fixture;
  const Git git(fixture.repo.dir);
  testing::write_file(fixture.linked / "a.txt", "local work\n");
  EXPECT_FALSE(git.worktree_discard(fixture.linked, false).ok);
  EXPECT_EQ(testing::read_file(fixture.linked / "a.txt"), "local work\n");

  testing::git_in(fixture.linked, {"checkout", "-q", "--", "a.txt"});
  const auto removed = git.worktree_discard(fixture.linked, false);
  EXPECT_TRUE(removed.ok) << removed.message.value_or("");
  EXPECT_FALSE(fs::exists(fixture.linked));
}

TEST(WorktreeCheck, CountsUnpushedSubmoduleCommits) {
  WithSubmodule fixture;
  testing::git_in(fixture.linked / "lib", {"commit", "-q", "--allow-empty", "-m", "only in the submodule"});
  // A file named like the revision counted from must not make git refuse the count as ambiguous.
  testing::write_file(fixture.linked / "lib" / "HEAD", "a file\n");
  const auto check = Git(fixture.repo.dir).worktree_check(fixture.linked.string());
  // The submodule has no remote-tracking branches of its origin's commits in this clone layout,
  // so every commit of its HEAD counts; the point is that the new one is among them.
  EXPECT_GE(check.unmerged_commits, 1u);
  EXPECT_FALSE(check.safe);
  EXPECT_EQ(worktrees::submodule_paths(fixture.linked), std::vector<std::string>{"lib"});
}

TEST(Branches, UnbornBranches) {
  Repo fresh;
  auto branches = Git(fresh.dir).branches();
  EXPECT_EQ(branches, (std::vector<Branch>{{"main", true, false, std::nullopt, 0, 0, true}}));

  Repo repo;
  repo.commit("base", "a.txt", "1\n");
  repo.git({"branch", "zeta"});
  repo.git({"checkout", "-q", "--orphan", "middle"});
  branches = Git(repo.dir).branches();
  ASSERT_EQ(branches.size(), 3u);
  EXPECT_EQ(branches[0].name, "main");
  EXPECT_EQ(branches[1], (Branch{"middle", true, false, std::nullopt, 0, 0, true}));
  EXPECT_EQ(branches[2].name, "zeta");
}

}  // namespace
}  // namespace tovran::git

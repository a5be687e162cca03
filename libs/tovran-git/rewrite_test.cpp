#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tovran-git/git.hpp"
#include "tovran-git/test_repo.hpp"
#include "tovran-git/worktrees.hpp"

namespace tovran::git {
namespace {

namespace fs = std::filesystem;
using testing::Remote;
using testing::Repo;
using testing::TempDir;

std::vector<std::string> subjects(const Repo& repo) {
  std::vector<std::string> out;
  std::string all = repo.git({"log", "--pretty=%s"});
  std::size_t start = 0;
  while (start <= all.size()) {
    const auto end = all.find('\n', start);
    out.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// main: base, m1; topic: base, t1, t2.
struct Branched : Repo {
  std::string base, t1;
  Branched() {
    base = commit("base", "a.txt", "a\n");
    git({"checkout", "-q", "-b", "topic"});
    t1 = commit("t1", "t1.txt", "1\n");
    commit("t2", "t2.txt", "2\n");
    git({"checkout", "-q", "main"});
    commit("m1", "m.txt", "m\n");
  }
};

TEST(Rewrite, MergeRebaseCherryPickRevert) {
  {
    Branched repo;
    EXPECT_TRUE(Git(repo.dir).merge("topic").ok);
    EXPECT_EQ(repo.git({"log", "-1", "--pretty=%P"}).size(), 81u);  // two parents
  }
  {
    Branched repo;
    repo.git({"checkout", "-q", "topic"});
    EXPECT_TRUE(Git(repo.dir).rebase("main").ok);
    EXPECT_EQ(subjects(repo), (std::vector<std::string>{"t2", "t1", "m1", "base"}));
  }
  {
    Branched repo;
    repo.git({"branch", "onto-target", repo.base});
    EXPECT_TRUE(Git(repo.dir).rebase_onto("onto-target", repo.t1, "topic").ok);
    EXPECT_EQ(subjects(repo), (std::vector<std::string>{"t2", "base"}));
  }
  {
    Branched repo;
    const Git git(repo.dir);
    EXPECT_TRUE(git.cherry_pick(repo.t1).ok);
    EXPECT_TRUE(git.revert("HEAD").ok);
    EXPECT_EQ(subjects(repo), (std::vector<std::string>{"Revert \"t1\"", "t1", "m1", "base"}));
  }
}

TEST(Rewrite, ResetModesAreChecked) {
  Branched repo;
  const Git git(repo.dir);
  repo.write("a.txt", "dirty\n");
  const auto refused = git.reset("harder", "HEAD~1");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "\"harder\" is not a reset mode. Use soft, mixed, hard, keep or merge.");
  EXPECT_FALSE(git.reset("", "HEAD").ok);
  EXPECT_EQ(repo.read("a.txt"), "dirty\n");
  ASSERT_TRUE(git.reset("hard", "HEAD~1").ok);
  EXPECT_EQ(subjects(repo), std::vector<std::string>{"base"});
  EXPECT_EQ(repo.read("a.txt"), "a\n");
  ASSERT_TRUE(git.reset("soft", "topic").ok);
  EXPECT_EQ(subjects(repo).front(), "t2");
}

struct PrivateTemp {
  TempDir dir;
  std::string saved;
  bool had = false;
  explicit PrivateTemp(const std::string& name) {
    if (const char* t = std::getenv("TMPDIR")) {
      saved = t;
      had = true;
    }
    fs::create_directories(dir.path() / name);
    ::setenv("TMPDIR", (dir.path() / name).c_str(), 1);
  }
  ~PrivateTemp() { had ? (void)::setenv("TMPDIR", saved.c_str(), 1) : (void)::unsetenv("TMPDIR"); }
};

TEST(RebaseInteractive, FollowsTheHostsPlan) {
  Branched repo;
  repo.git({"checkout", "-q", "topic"});
  const auto t1 = repo.git({"rev-parse", "--short", "HEAD~1"});
  const auto t2 = repo.git({"rev-parse", "--short", "HEAD"});
  // The temporary folder's name holds a single quote, which the editor command must survive.
  PrivateTemp temp("it's here");
  const auto mode_file = repo.temp.path() / "mode";
  const std::string plan = "pick " + t2 + " t2\npick " + t1 + " t1\nexec stat -c %a \"$TMPDIR\"/tovran-rebase-*.txt > '" +
                           mode_file.string() + "'\n";
  const auto done = Git(repo.dir).rebase_interactive(repo.base, plan);
  ASSERT_TRUE(done.ok) << done.message.value_or("");
  EXPECT_EQ(subjects(repo), (std::vector<std::string>{"t1", "t2", "base"}));
  EXPECT_EQ(testing::read_file(mode_file), "600\n");  // the plan was private while git read it
  EXPECT_TRUE(fs::is_empty(std::getenv("TMPDIR")));  // and is gone afterwards
}

TEST(RebaseInteractive, EmptyPlansAndStops) {
  Branched repo;
  repo.git({"checkout", "-q", "topic"});
  PrivateTemp temp("plans");
  const Git git(repo.dir);
  const auto empty = git.rebase_interactive(repo.base, " \n\t\n");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.message, "The rebase plan is empty.");

  const auto t1 = repo.git({"rev-parse", "--short", "HEAD~1"});
  const auto stopped = git.rebase_interactive(repo.base, "edit " + t1 + " t1\n");
  EXPECT_TRUE(stopped.ok) << stopped.message.value_or("");  // git stops for the edit and exits 0
  EXPECT_EQ(git.current_operation(), Operation::rebase);
  EXPECT_TRUE(fs::is_empty(std::getenv("TMPDIR")));
  EXPECT_TRUE(git.rebase_continue().ok);
  EXPECT_EQ(subjects(repo), (std::vector<std::string>{"t1", "base"}));  // t2 was left out of the plan
}

TEST(Rewrite, RemoteTransfers) {
  Remote remote;
  const auto& clone = remote.clone;
  const Git git(clone.dir);
  const auto other = remote.other_clone();
  testing::git_in(other, {"commit", "-q", "--allow-empty", "-m", "from other"});
  testing::git_in(other, {"push", "-q", "origin", "main"});
  testing::git_in(other, {"push", "-q", "origin", "main:doomed"});

  ASSERT_TRUE(git.fetch({}).ok);
  EXPECT_TRUE(git.has_ref("refs/remotes/origin/doomed"));
  ASSERT_TRUE(git.pull({}).ok);
  EXPECT_EQ(subjects(clone).front(), "from other");

  clone.git({"branch", "-q", "--track", "doomed", "origin/doomed"});
  testing::git_in(other, {"push", "-q", "origin", "--delete", "doomed"});
  ASSERT_TRUE(git.fetch({}).ok);
  EXPECT_FALSE(git.has_ref("refs/remotes/origin/doomed"));  // pruned
  const auto branches = git.branches();
  const auto doomed = std::find_if(branches.begin(), branches.end(), [](const Branch& b) { return b.name == "doomed"; });
  ASSERT_NE(doomed, branches.end());
  EXPECT_EQ(*doomed, (Branch{"doomed", false, false, "origin/doomed", 0, 0, false}));  // its upstream is gone
  clone.git({"checkout", "-q", "doomed"});
  EXPECT_EQ(git.status().upstream, "origin/doomed");
  EXPECT_EQ(git.status().ahead + git.status().behind, 0u);
  clone.git({"checkout", "-q", "main"});

  clone.git({"checkout", "-q", "-b", "feature"});
  clone.commit("feature work", "f.txt", "f\n");
  ASSERT_TRUE(git.push(true, "feature", false, {}).ok);
  EXPECT_EQ(clone.git({"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");
  clone.commit("more", "f.txt", "g\n");
  EXPECT_TRUE(git.push(false, std::nullopt, false, {}).ok);

  clone.git({"commit", "-q", "--amend", "-m", "rewritten"});
  EXPECT_FALSE(git.push(false, std::nullopt, false, {}).ok);
  EXPECT_TRUE(git.push(false, std::nullopt, true, {}).ok);  // --force-with-lease

  // Diverged main: a pull that is not a fast-forward is refused.
  clone.git({"checkout", "-q", "main"});
  clone.commit("local", "l.txt", "l\n");
  testing::git_in(other, {"commit", "-q", "--allow-empty", "-m", "other again"});
  testing::git_in(other, {"push", "-q", "origin", "main"});
  const auto pulled = git.pull({{"GIT_TERMINAL_PROMPT", "1"}});
  EXPECT_FALSE(pulled.ok);
  EXPECT_FALSE(pulled.message->empty());
}

// Every caller value that reaches a git command as a revision, branch, ref or path is taken as
// that and never as an option: "--output=<file>" writes nothing and "--exec=<command>" runs nothing.
TEST(Injection, CallerValuesNeverBecomeOptions) {
  Branched repo;
  const Git git(repo.dir);
  const auto trap = repo.temp.path() / "trap";
  const std::string output = "--output=" + trap.string();
  const std::string exec = "--exec=touch " + trap.string();
  const auto head = repo.git({"rev-parse", "HEAD"});
  using Call = std::function<void(const std::string&)>;
  const std::pair<const char*, Call> calls[] = {
      {"log", [&](const std::string& v) { git.log(5, v); }},
      {"log_graph", [&](const std::string& v) { git.log_graph(5, v); }},
      {"subjects", [&](const std::string& v) { git.subjects(v); }},
      {"commit_detail", [&](const std::string& v) { git.commit_detail(v); }},
      {"merge_base", [&](const std::string& v) { git.merge_base(v, "main"); }},
      {"rev_parse", [&](const std::string& v) { git.rev_parse(v); }},
      {"unmerged_commits", [&](const std::string& v) { git.unmerged_commits(v); }},
      {"show_file", [&](const std::string& v) { git.show_file(v, "a.txt"); }},
      {"file_at_commit", [&](const std::string& v) { git.file_at_commit(v, "a.txt"); }},
      {"blame_text", [&](const std::string& v) { git.blame_text("a.txt", v, std::nullopt); }},
      {"create_branch", [&](const std::string& v) { git.create_branch(v, false, std::nullopt); }},
      {"create_branch start", [&](const std::string& v) { git.create_branch("x", false, v); }},
      {"create_branch checkout", [&](const std::string& v) { git.create_branch("y", true, v); }},
      {"delete_branch", [&](const std::string& v) { git.delete_branch(v, true); }},
      {"rename_branch", [&](const std::string& v) { git.rename_branch(v, "z"); }},
      {"checkout", [&](const std::string& v) { git.checkout(v); }},
      {"merge", [&](const std::string& v) { git.merge(v); }},
      {"rebase", [&](const std::string& v) { git.rebase(v); }},
      {"rebase_onto newbase", [&](const std::string& v) { git.rebase_onto(v, "main", std::nullopt); }},
      {"rebase_onto upstream", [&](const std::string& v) { git.rebase_onto("main", v, std::nullopt); }},
      {"rebase_onto branch", [&](const std::string& v) { git.rebase_onto("main", "main", v); }},
      {"rebase_interactive", [&](const std::string& v) { git.rebase_interactive(v, "noop\n"); }},
      {"cherry_pick", [&](const std::string& v) { git.cherry_pick(v); }},
      {"revert", [&](const std::string& v) { git.revert(v); }},
      {"reset", [&](const std::string& v) { git.reset("hard", v); }},
      {"reset mode", [&](const std::string& v) { git.reset(v, "HEAD"); }},
      {"squash", [&](const std::string& v) { git.squash(v, "msg"); }},
      {"worktree_add path", [&](const std::string& v) { git.worktree_add(v, "w", true, std::nullopt); }},
      {"worktree_add base", [&](const std::string& v) { git.worktree_add(repo.temp.path() / "w2", "w2", true, v); }},
      {"worktree_remove", [&](const std::string& v) { git.worktree_remove(v, true); }},
  };
  for (const auto& [name, call] : calls) {
    for (const auto& value : {output, exec}) {
      call(value);
      EXPECT_FALSE(fs::exists(trap)) << name << " with " << value;
      fs::remove(trap);
      EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head) << name;
      EXPECT_EQ(repo.git({"branch", "--show-current"}), "main") << name;
    }
  }
}

}  // namespace
}  // namespace tovran::git

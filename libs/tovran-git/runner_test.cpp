#include "tovran-git/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tovran-git/git.hpp"
#include "tovran-git/test_repo.hpp"

namespace tovran::git {
namespace {

using testing::Repo;
using testing::TempDir;

TEST(ConfigCount, OnlyAPlainCountCounts) {
  const std::pair<const char*, uint64_t> cases[] = {
      {nullptr, 0}, {"", 0}, {" 2 ", 2}, {"+4", 4}, {"-1", 0}, {"x", 0}, {"+", 0}, {"-", 0}, {"3x", 0},
      {"18446744073709551614", 18446744073709551614u},
      {"18446744073709551615", 0},  // one more entry would not fit
      {"18446744073709551616", 0}, {"99999999999999999999999", 0}, {"\xff", 0},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(config_count(value), expected) << (value ? value : "(unset)");
}

TEST(GitOptions, FixedEnvironmentTakesTheNextConfigIndex) {
  ::setenv("GIT_CONFIG_COUNT", " 2 ", 1);
  auto options = git_options("/some/root", 600);
  ::unsetenv("GIT_CONFIG_COUNT");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(options.env, (Pairs{{"GIT_TERMINAL_PROMPT", "0"},
                                {"GIT_EDITOR", "true"},
                                {"GIT_OPTIONAL_LOCKS", "0"},
                                {"GIT_CONFIG_KEY_2", "core.fsmonitor"},
                                {"GIT_CONFIG_VALUE_2", "false"},
                                {"GIT_CONFIG_COUNT", "3"}}));
  EXPECT_EQ(options.cwd, "/some/root");
  EXPECT_EQ(options.timeout, std::chrono::seconds(600));
  EXPECT_EQ(options.max_output, 8u * 1024 * 1024);
  EXPECT_FALSE(options.cancel);
  EXPECT_EQ(git_options("/r", 120).env[3].first, "GIT_CONFIG_KEY_0");
}

TEST(GitOptions, RepositoryVariablesNeverReachTheChild) {
  Repo repo;
  Repo other;
  const auto names = git_options("/r", 120).unset;
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // The host's configuration entries stay: the fixed entry takes the next index after them.
  EXPECT_EQ(std::find(names.begin(), names.end(), "GIT_CONFIG_COUNT"), names.end());
  ::setenv("GIT_DIR", (other.dir / ".git").c_str(), 1);
  const auto shown = Git(repo.dir).run({"rev-parse", "--absolute-git-dir"});
  ::unsetenv("GIT_DIR");
  EXPECT_EQ(shown.output, (repo.dir / ".git").string());
}

TEST(RunGit, ValuesHoldingNulAreRefusedBeforeGitStarts) {
  using namespace std::string_literals;
  Repo repo;
  repo.commit("first", "a.txt", "a\n");
  repo.git({"branch", "feature"});
  const Git git(repo.dir);
  const auto deleted = git.delete_branch("feature\0ignored"s, true);
  EXPECT_FALSE(deleted.ok);
  EXPECT_EQ(deleted.message, std::string(kNulRefused));
  EXPECT_TRUE(git.has_ref("refs/heads/feature"));
  auto options = git_options(repo.dir, 120);
  options.with_env("EXTRA", "a\0b"s);
  EXPECT_EQ(run_git({"status"}, options).stderr_text, kNulRefused);
  EXPECT_FALSE(Git::open(repo.dir.string() + "\0/elsewhere"s));
}

TEST(Outcome, SuccessAndFailureTexts) {
  struct Case {
    proc::ExecResult run;
    GitOutcome expected;
  };
  const Case cases[] = {
      {{" done \n", "", 0, false}, {"done", std::nullopt, true}},
      {{"", " only stderr\n", 0, false}, {"only stderr", std::nullopt, true}},
      {{"word\n", "", 1, false}, {"word\n", "word", false}},
      {{"out\n", " why \n", 2, false}, {"out\n", "why", false}},
      {{"complete\n", "", 0, true}, {"complete\n", "complete", false}},
      {{"", "", std::nullopt, false}, {"", "", false}},
  };
  for (const auto& c : cases) {
    const auto got = outcome(c.run);
    EXPECT_EQ(got.ok, c.expected.ok) << c.run.stdout_text;
    EXPECT_EQ(got.output, c.expected.output) << c.run.stdout_text;
    EXPECT_EQ(got.message, c.expected.message) << c.run.stdout_text;
  }
}

TEST(GitHandle, OpenFindsTheTopFolder) {
  Repo repo;
  repo.write("sub/deeper/f.txt", "x");
  const auto git = Git::open((repo.dir / "sub/deeper").string());
  ASSERT_TRUE(git);
  EXPECT_EQ(git->root(), repo.dir);
  TempDir outside;
  EXPECT_FALSE(Git::open(outside.path().string()));
  EXPECT_FALSE(Git::open((outside.path() / "missing").string()));
}

TEST(GitHandle, Init) {
  TempDir dir;
  auto [done, git] = Git::init(dir.path().string());
  EXPECT_TRUE(done.ok);
  EXPECT_NE(done.output.find("Initialized empty Git repository"), std::string::npos);
  ASSERT_TRUE(git);
  EXPECT_EQ(git->root(), dir.path());

  auto [failed, none] = Git::init((dir.path() / "missing" / "deeper").string());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "");
  EXPECT_FALSE(none);
}

TEST(GitHandle, RunsAndRefs) {
  Repo repo;
  repo.commit("first", "a.txt", "a\n");
  const Git git(repo.dir);
  const auto none = git.run_with_paths({"add", "--"}, {});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.message, "No paths were given.");
  EXPECT_TRUE(git.has_ref("refs/heads/main"));
  EXPECT_FALSE(git.has_ref("main"));
  EXPECT_FALSE(git.has_ref("refs/heads/missing"));

  const auto failed = git.run({"rev-parse", "--verify", "nothing-here"});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "fatal: Needed a single revision");
}

TEST(GitHandle, RemoteRunsLetTheHostsPairsWin) {
  Repo repo;
  const Git git(repo.dir);
  const auto shown = git.run_remote({"-c", "alias.show-env=!printf %s-%s \"$GIT_TERMINAL_PROMPT\" \"$EXTRA\"", "show-env"},
                                    {{"GIT_TERMINAL_PROMPT", "1"}, {"EXTRA", "yes"}});
  EXPECT_TRUE(shown.ok);
  EXPECT_EQ(shown.output, "1-yes");
  const auto plain = git.run({"-c", "alias.show-env=!printf %s \"$GIT_TERMINAL_PROMPT$GIT_EDITOR\"", "show-env"});
  EXPECT_EQ(plain.output, "0true");
}

}  // namespace
}  // namespace tovran::git

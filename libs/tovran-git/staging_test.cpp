#include <gtest/gtest.h>

#include "tovran-git/git.hpp"
#include "tovran-git/test_repo.hpp"

namespace tovran::git {
namespace {

namespace fs = std::filesystem;
using testing::Repo;

std::string staged_text(const Repo& repo, const std::string& path) { return repo.git({"show", ":" + path}); }
std::string index_line(const Repo& repo, const std::string& path) { return repo.git({"ls-files", "--stage", "--", path}); }

TEST(Staging, PathOperations) {
  Repo repo;
  repo.commit("base", "a.txt", "base\n");
  const Git git(repo.dir);
  EXPECT_EQ(git.stage({}).message, "No paths were given.");
  EXPECT_EQ(git.rollback({}).message, "No paths were given.");

  repo.write("a.txt", "edited\n");
  repo.write("b.txt", "new\n");
  ASSERT_TRUE(git.stage({"a.txt", "b.txt"}).ok);
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a.txt\nb.txt");
  ASSERT_TRUE(git.unstage({"a.txt"}).ok);
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "b.txt");
  ASSERT_TRUE(git.discard({"a.txt"}).ok);
  EXPECT_EQ(repo.read("a.txt"), "base\n");

  repo.write("a.txt", "again\n");
  git.stage({"a.txt"});
  repo.write("a.txt", "and again\n");
  ASSERT_TRUE(git.rollback({"a.txt"}).ok);
  EXPECT_EQ(repo.read("a.txt"), "base\n");
  EXPECT_EQ(staged_text(repo, "a.txt"), "base");

  const auto refused = git.stage({"missing.txt"});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message->find("missing.txt"), std::string::npos);
}

TEST(Staging, PatchesToTheIndexAndTheTree) {
  Repo repo;
  repo.commit("base", "a.txt", "one\ntwo\n");
  repo.write("a.txt", "one\ntwo  \nthree\n");  // trailing white space would make apply warn
  const Git git(repo.dir);
  const std::string patch = repo.git({"diff", "--", "a.txt"});
  ASSERT_TRUE(git.apply_patch(patch, false, true).ok);
  EXPECT_EQ(staged_text(repo, "a.txt"), "one\ntwo  \nthree");
  const auto done = git.apply_patch(patch, true, true);  // unstage again
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.output, "");
  EXPECT_EQ(staged_text(repo, "a.txt"), "one\ntwo");
  ASSERT_TRUE(git.apply_patch(patch, true, false).ok);  // discard from the tree
  EXPECT_EQ(repo.read("a.txt"), "one\ntwo\n");

  const auto failed = git.apply_patch(patch, true, false);
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.message->empty());
}

TEST(StageContent, StagesExactlyTheGivenBytes) {
  Repo repo;
  repo.commit("base", "a.txt", "line\n");
  const Git git(repo.dir);
  const struct {
    std::string content;
  } cases[] = {{"no final newline"}, {""}, {"two\nlines\n"}, {"crlf\r\n"}};
  std::string expected = "line\n";
  for (const auto& c : cases) {
    const auto done = git.stage_content("a.txt", c.content, expected);
    ASSERT_TRUE(done.ok) << done.message.value_or("");
    const auto blob = repo.git({"ls-files", "--stage", "--", "a.txt"}).substr(7, 40);
    EXPECT_EQ(repo.git({"cat-file", "-s", blob}), std::to_string(c.content.size())) << c.content;
    expected = c.content;
  }
  EXPECT_EQ(repo.read("a.txt"), "line\n");  // the working tree is not touched
}

TEST(StageContent, Modes) {
  Repo repo;
  repo.write("tool.sh", "#!/bin/sh\n");
  fs::permissions(repo.dir / "tool.sh", fs::perms::owner_all);
  repo.commit("base");
  const Git git(repo.dir);
  fs::permissions(repo.dir / "tool.sh", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(git.stage_content("tool.sh", "#!/bin/sh\necho\n", "#!/bin/sh\n").ok);
  EXPECT_TRUE(index_line(repo, "tool.sh").starts_with("100755 "));

  repo.write("new.sh", "x");
  fs::permissions(repo.dir / "new.sh", fs::perms::owner_all);
  repo.write("new.txt", "x");
  ASSERT_TRUE(git.stage_content("new.sh", "run\n", std::nullopt).ok);
  ASSERT_TRUE(git.stage_content("new.txt", "text\n", std::nullopt).ok);
  ASSERT_TRUE(git.stage_content("not-on-disk.txt", "text\n", std::nullopt).ok);
  EXPECT_TRUE(index_line(repo, "new.sh").starts_with("100755 "));
  EXPECT_TRUE(index_line(repo, "new.txt").starts_with("100644 "));
  EXPECT_EQ(staged_text(repo, "not-on-disk.txt"), "text");
}

TEST(StageContent, RefusesWhenTheIndexIsNotWhatTheCallerSaw) {
  Repo repo;
  repo.commit("base", "a.txt", "base\n");
  const Git git(repo.dir);
  const std::string changed = "The staged version of this file changed. Look at the diff again.";
  EXPECT_EQ(git.stage_content("a.txt", "new\n", std::nullopt).message, changed);
  EXPECT_EQ(git.stage_content("a.txt", "new\n", "bass\n").message, changed);
  EXPECT_EQ(staged_text(repo, "a.txt"), "base");

  repo.git({"checkout", "-q", "-b", "topic"});
  repo.commit("topic", "a.txt", "topic\n");
  repo.git({"checkout", "-q", "main"});
  repo.commit("main", "a.txt", "main\n");
  EXPECT_THROW(repo.git({"merge", "topic"}), std::runtime_error);
  EXPECT_EQ(git.stage_content("a.txt", "merged\n", "main\n").message,
            "This file has a merge conflict. Resolve it first.");
}

}  // namespace
}  // namespace tovran::git

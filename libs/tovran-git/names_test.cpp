#include <gtest/gtest.h>

#include "tovran-git/git.hpp"
#include "tovran-git/test_repo.hpp"

namespace tovran::git {
namespace {

using testing::Repo;

// The file git prints as "bad\377.txt" is listed under a name that stages, diffs, unstages and
// discards that very file, beside one whose name holds a real U+FFFD.
TEST(Names, StatusPathsLeadBackToTheirFiles) {
  Repo repo;
  repo.commit("base", "keep.txt", "k\n");
  const std::string bad = "bad\xFF.txt";
  const std::string real = "bad\xEF\xBF\xBD.txt";
  repo.write(bad, "bytes\n");
  repo.write(real, "replacement\n");
  const Git git(repo.dir);

  auto status = git.status();
  std::vector<std::string> paths;
  for (const auto& c : status.unstaged) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{real, bad}));  // git sorts by bytes
  EXPECT_EQ(status.unstaged[1].absolute_path, repo.dir / bad);

  ASSERT_TRUE(git.stage({bad}).ok);
  status = git.status();
  ASSERT_EQ(status.staged.size(), 1u);
  EXPECT_EQ(status.staged[0].path, bad);
  EXPECT_NE(git.diff_patch(bad, true).find("+bytes"), std::string::npos);
  ASSERT_TRUE(git.unstage({bad}).ok);
  EXPECT_TRUE(git.status().staged.empty());

  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "both"});
  repo.write(bad, "changed\n");
  ASSERT_TRUE(git.discard({bad}).ok);
  EXPECT_EQ(repo.read(bad), "bytes\n");
  EXPECT_EQ(repo.read(real), "replacement\n");
}

}  // namespace
}  // namespace tovran::git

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
  EXPECT_NE(git.diff_patch(bad, true).bytes.find("+bytes"), std::string::npos);
  ASSERT_TRUE(git.unstage({bad}).ok);
  EXPECT_TRUE(git.status().staged.empty());

  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "both"});
  repo.write(bad, "changed\n");
  ASSERT_TRUE(git.discard({bad}).ok);
  EXPECT_EQ(repo.read(bad), "bytes\n");
  EXPECT_EQ(repo.read(real), "replacement\n");
}

// A root is the folder git names, byte for byte: one that is not UTF-8, one holding a line feed
// (which makes the root and the git folder two lines no longer), and one that begins or ends in
// white space. Each beside a twin its lossy or trimmed name would lead to.
TEST(Names, OpenedRootIsTheVeryFolder) {
  const testing::TempDir temp;
  const std::vector<std::string> names{"r\xff", "r\xef\xbf\xbd", "line\nfeed", " spaced \n", "spaced", "tab\t"};
  for (const auto& name : names) {
    const auto dir = temp.path() / name;
    std::filesystem::create_directories(dir / "sub");
    testing::git_in(dir, {"init", "-q"});
  }
  for (const auto& name : names) {
    const auto dir = temp.path() / name;
    for (const auto& folder : {dir, dir / "sub"}) {
      const auto git = Git::open(folder.string());
      ASSERT_TRUE(git) << folder;
      EXPECT_EQ(git->root(), dir) << folder;
      EXPECT_EQ(git->git_dir(), dir / ".git") << folder;
      // A handle that must ask for its git folder reads it as bytes too.
      EXPECT_EQ(Git(dir).git_dir(), dir / ".git") << folder;
    }
  }
  EXPECT_FALSE(Git::open((temp.path() / "r\x80").string()));
}

}  // namespace
}  // namespace tovran::git

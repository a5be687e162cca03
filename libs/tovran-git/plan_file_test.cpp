#include "tovran-git/plan_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tovran-git/test_repo.hpp"

namespace tovran::git {
namespace {

namespace fs = std::filesystem;

TEST(PlanFile, NameCarriesTheProcessAndTheTime) {
  const std::regex pattern("tovran-rebase-" + std::to_string(::getpid()) + "-[0-9]+\\.txt");
  EXPECT_TRUE(std::regex_match(plan_file_name(), pattern)) << plan_file_name();
}

TEST(PlanFile, APlantedNameIsNeitherFollowedNorReplaced) {
  testing::TempDir dir;
  const auto victim = dir.path() / "victim.txt";
  testing::write_file(victim, "precious\n");
  fs::create_symlink(victim, dir.path() / "link.txt");
  testing::write_file(dir.path() / "taken.txt", "someone else's\n");

  int calls = 0;
  const char* names[] = {"link.txt", "taken.txt", "free.txt"};
  const auto written = write_private_file(dir.path(), "pick abc\n", [&] { return names[calls++]; });
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, dir.path() / "free.txt");
  EXPECT_EQ(testing::read_file(*written), "pick abc\n");
  EXPECT_EQ(testing::read_file(victim), "precious\n");
  EXPECT_EQ(testing::read_file(dir.path() / "taken.txt"), "someone else's\n");
  struct stat info {};
  ASSERT_EQ(::stat(written->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_FALSE(write_private_file(dir.path() / "missing", "x", [] { return std::string("a.txt"); }));
  EXPECT_FALSE(write_private_file(dir.path(), "x", [] { return std::string("taken.txt"); }));
}

}  // namespace
}  // namespace tovran::git

#include "tovran-git/names.hpp"

#include <gtest/gtest.h>

#include "tovran-git/git.hpp"
#include "tovran-git/test_repo.hpp"

namespace tovran::git {
namespace {

using testing::Repo;

TEST(Names, EveryByteStringComesBackFromItsShownName) {
  struct Case {
    std::string bytes;
    std::u16string shown;
  };
  const std::vector<Case> cases = {
      {"plain.txt", u"plain.txt"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xF0\x9F\x98\x80.txt", u"\U0001F600.txt"},
      {"bad\xFF.txt", u"bad\xDCFF.txt"},
      {"\x80start", u"\xDC80start"},
      {"cut\xC3", u"cut\xDCC3"},                                   // an incomplete sequence at the end
      {"\xC3(", u"\xDCC3("},                                       // a lead byte without its continuation
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                               // overlong "/"
      {"\xED\xB3\xBF", u"\xDCED\xDCB3\xDCBF"},                     // U+DCFF written as UTF-8 is no name
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},           // past U+10FFFF
      {"\xEF\xBF\xBD", u"\uFFFD"},                                 // a real replacement character
      {"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_name(c.bytes), c.shown) << c.bytes;
    EXPECT_EQ(name_bytes(c.shown), c.bytes) << c.bytes;
  }
  for (int b = 0; b < 256; ++b) {
    const std::string bytes = "x" + std::string(1, static_cast<char>(b)) + "y";
    EXPECT_EQ(name_bytes(shown_name(bytes)), bytes) << b;
  }
}

TEST(Names, TextsNoNameIsShownAsAreRefused) {
  for (const std::u16string& shown : std::vector<std::u16string>{
           u"lone\xD800", u"\xDC00low", u"\xDC7F", u"\xDBFF", u"\xDCC3\xDCA9" /* "é" a second way */,
           u"\xDCF0\xDC9F\xDC98\xDC80"}) {
    EXPECT_EQ(name_bytes(shown), std::nullopt);
  }
}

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

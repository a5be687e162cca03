#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "tovran-fs/natural.hpp"
#include "tovran-fs/service.hpp"
#include "tovran-fs/test_tree.hpp"

namespace tovran::fs::service {
namespace {

using testing::TempTree;
namespace stdfs = std::filesystem;

std::string failure(const ReadOutcome& r) {
  if (auto* f = std::get_if<ReadFailed>(&r)) return f->message;
  return "(no failure)";
}

class Reading : public ::testing::Test {
 protected:
  Reading() {
    t.dir("app");
    s.set_roots({t / "app"});
  }
  TempTree t;
  FileService s;
};

TEST_F(Reading, FailuresCarryTheHostMessages) {
  t.dir("app/folder");
  t.file("outside.txt", "secret");
  t.link("app/leak.txt", t / "outside.txt");
  ::mkfifo((t / "app/pipe").c_str(), 0600);
  std::string at_limit(TEXT_LIMIT, 'a');
  t.file("app/limit.txt", at_limit);
  t.file("app/over.txt", at_limit + "a");
  std::string nul_late(8001, 'a');
  nul_late[8000] = '\0';
  std::string nul_edge = nul_late;
  nul_edge[7999] = '\0';
  t.file("app/late.bin", nul_late);
  t.file("app/edge.bin", nul_edge);
  struct Case {
    const char* rel;
    const char* message;
  };
  const Case cases[] = {
      {"app/folder", "Not a file."},
      {"app/pipe", "Not a file."},
      {"app/missing.txt", "Could not read file."},
      {"outside.txt", "This file is outside the open workspace."},
      {"app/leak.txt", "This file is outside the open workspace."},
      {"app/over.txt", "File is 8.0 MB, too large to open as text."},
      {"app/edge.bin", "Binary file."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(s.read(t / c.rel, false)), c.message) << c.rel;
  for (auto rel : {"app/limit.txt", "app/late.bin"})
    EXPECT_TRUE(std::holds_alternative<ReadText>(s.read(t / rel, false))) << rel;
}

TEST_F(Reading, SizeMessageShowsOneDecimal) {
  t.file("app/big.txt", std::string(9'000'000, 'x'));
  EXPECT_EQ(failure(s.read(t / "app/big.txt", true)), "File is 8.6 MB, too large to open as text.");
}

TEST_F(Reading, TextIsDecodedLossilyWithItsLanguage) {
  t.file("app/main.rs", "fn main() {}\xff");
  t.file("app/empty.md", "");
  t.dir("app/real");
  t.file("app/real/x.py", "print(1)");
  t.link("app/via.txt", t / "app/real/x.py");
  auto text = std::get<ReadText>(s.read(t / "app/main.rs", false));
  EXPECT_EQ(text.content, "fn main() {}\xEF\xBF\xBD");
  EXPECT_EQ(text.language, "rust");
  EXPECT_EQ(std::get<ReadText>(s.read(t / "app/empty.md", false)).content, "");
  // The language comes from the name that was asked for, the content through the link.
  auto via = std::get<ReadText>(s.read(t / "app/via.txt", false));
  EXPECT_EQ(via.content, "print(1)");
  EXPECT_EQ(via.language, "plaintext");
}

TEST_F(Reading, MediaIsNotReadUnlessAskedAsText) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  t.file("app/shot.png", png);
  auto media = std::get<ReadMedia>(s.read(t / "app/shot.png", false));
  EXPECT_EQ(media.kind, language::MediaKind::image);
  EXPECT_EQ(media.mime, "image/png");
  EXPECT_EQ(failure(s.read(t / "app/shot.png", true)), "Binary file.");
  // Unreadable content is never looked at for media.
  t.file("app/locked.png", png);
  ::chmod((t / "app/locked.png").c_str(), 0);
  EXPECT_TRUE(std::holds_alternative<ReadMedia>(s.read(t / "app/locked.png", false)));
}

TEST_F(Reading, ListsFoldersFirstInNaturalOrderWithNoiseHidden) {
  for (auto d : {"src", "build", ".git"}) t.dir(std::string("app/") + d);
  for (auto f : {"b.txt", "a10.txt", "B.txt", "a2.txt"}) t.file(std::string("app/") + f);
  t.dir("app/target-folder/nested");
  t.link("app/link-to-dir", t / "app/src");
  auto entries = s.list(t / "app");
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.is_dir ? "/" : "") + (e.hidden ? " hidden" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{".git/ hidden", "build/ hidden", "src/", "target-folder/", "a2.txt",
                                             "a10.txt", "B.txt", "b.txt", "link-to-dir"}));
  EXPECT_EQ(entries[0].path, t / "app/.git");
}

TEST_F(Reading, ListingKeepsThePathAsPassedAndNeverFails) {
  t.file("app/build", "not a folder");
  auto entries = s.list((t / "app").string() + "/./");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].hidden);
  EXPECT_EQ(entries[0].path, (t / "app").string() + "/./build");
  EXPECT_TRUE(s.list(t / "app/build").empty());
  EXPECT_TRUE(s.list(t / "app/missing").empty());
  EXPECT_TRUE(s.list(t.root()).empty());
}

TEST_F(Reading, StampsOnePerPathInOrder) {
  t.file("app/a.txt", "12345");
  t.file("outside.txt", "x");
  t.link("app/escape", t / "outside.txt");
  // The root itself first: its folder lies above the root, and holding that folder open for the
  // root must not let its other names through.
  auto stamps = s.stamps({(t / "app/a.txt").string(), (t / "app/missing").string(), (t / "outside.txt").string(),
                          (t / "app/a.txt").string(), (t / "app").string(), (t / "outside.txt").string(),
                          (t / "app/escape").string()});
  ASSERT_EQ(stamps.size(), 7u);
  EXPECT_TRUE(stamps[0].exists);
  EXPECT_EQ(stamps[0].len, 5u);
  struct stat st{};
  ::stat((t / "app/a.txt").c_str(), &st);
  EXPECT_EQ(stamps[0].modified, double(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000));
  EXPECT_TRUE(stamps[4].exists);
  for (int i : {1, 2, 5, 6}) {
    EXPECT_FALSE(stamps[i].exists) << i;
    EXPECT_EQ(stamps[i].len, 0u);
    EXPECT_FALSE(stamps[i].modified);
  }
  EXPECT_EQ(stamps[3].path, t / "app/a.txt");
}

TEST(NaturalCmp, NumbersByValueCaseAsTieBreak) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // -1, 0, 1
  };
  const Case cases[] = {
      {"a2", "a10", -1},
      {"file007", "file7", 0},
      {"x00", "x0", 0},
      {"Ab", "aa", -1},  // case decides at the first place the names differ only in case
      {"Ab", "ab", -1},
      {"ab", "Ab", 1},
      {"B.txt", "b.txt", -1},
      {"a", "ab", -1},
      {"", "", 0},
      {"v99999999999999999999999", "v100000000000000000000000", -1},
      {"É", "e", 1},
      {"é", "É", 1},
      {"straße", "STRASSE", 1},
  };
  const auto sign = [](std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(natural_cmp(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(natural_cmp(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tovran::fs::service

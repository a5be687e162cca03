#include "tovran-search/mask.hpp"

#include <gtest/gtest.h>

namespace tovran::search {
namespace {

struct Case {
  const char* mask;
  const char* relative;
  bool accepted;
};

std::string name_of(std::string_view relative) {
  auto slash = relative.rfind('/');
  return std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

TEST(Mask, DecidesByNameOrRelativePath) {
  const Case cases[] = {
      {"", "any/file.c", true},
      {" , ,, ", "any/file.c", true},
      {"*.TS", "app.ts", true},
      {"*.TS", "APP.Ts", true},
      {"*.ts, !*.d.ts", "a.ts", true},
      {"*.ts, !*.d.ts", "a.d.ts", false},
      {"*.ts, !*.d.ts", "a.js", false},
      {"!*.min.js", "a.js", true},
      {"!*.min.js", "notes.txt", true},
      {"!*.min.js", "app.min.js", false},
      {"src/*.ts", "src/a.ts", true},
      {"src/*.ts", "src/sub/a.ts", false},
      {"src/*.ts", "lib/src/a.ts", false},
      {"src/**/*.ts", "src/a.ts", true},
      {"src/**/*.ts", "src/sub/deep/a.ts", true},
      {"**/test/*.ts", "test/a.ts", true},
      {"**/test/*.ts", "pkg/test/a.ts", true},
      {"*test*", "src/test_util.ts", true},
      {"*test*", "test/a.ts", false},
      {"*.{ts,tsx}", "a.tsx", true},
      {"*.{ts,tsx}", "a.js", false},
      {"{a,b, *.md", "x.c", true},  // never closed: one piece, refused, dropped
      {"a}, *.md", "x.c", false},   // the "," after "}" still splits
      {"a}, *.md", "x.md", true},
      {"file[1].txt", "file[1].txt", true},
      {"file[1].txt", "file1.txt", false},
      {"src/a?b", "src/a/b", true},
      {"src/a?b", "src/axb", true},
      {"!", "a.c", true},
      {"*.ts, !a.ts", "a.ts", false},
      {"*.ts, !a.ts", "b.ts", true},
      {"a+b (1).c", "a+b (1).c", true},
      {"a+b (1).c", "aab 1.c", false},
      {"ÉTÉ.md", "été.md", true},
  };
  for (const auto& c : cases) {
    const auto mask = Mask::compile(c.mask);
    EXPECT_EQ(mask.accepts(c.relative, name_of(c.relative)), c.accepted) << "mask '" << c.mask << "' on " << c.relative;
  }
}

TEST(Mask, UnbalancedBracesGiveNoGlob) {
  EXPECT_FALSE(compile_glob("{a").has_value());
  EXPECT_FALSE(compile_glob("a}").has_value());
  auto glob = compile_glob("x/{a,b}");
  ASSERT_TRUE(glob.has_value());
  EXPECT_TRUE(glob->has_slash);
}

}  // namespace
}  // namespace tovran::search

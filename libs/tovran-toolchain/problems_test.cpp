#include "tovran-toolchain/problems.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tovran::toolchain {

void PrintTo(const Diagnostic& d, std::ostream* os) {
  *os << d.file << ":" << d.line << ":" << d.column << " [" << word(d.severity) << "] " << d.message << " (" << d.source << ")";
}

namespace {

const std::filesystem::path FIXTURES = std::filesystem::path(TOVRAN_SOURCE_DIR) / "fixtures/problems";

std::string fixture(const char* name) {
  std::ifstream in(FIXTURES / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<Diagnostic> feed_in_pieces(Problems& p, std::string_view text, std::size_t piece) {
  std::vector<Diagnostic> out;
  for (std::size_t i = 0; i < text.size(); i += piece) {
    auto got = p.feed(text.substr(i, piece));
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

Diagnostic diag(const char* file, std::uint32_t line, std::uint32_t column, Severity s, const char* message, std::string_view source) {
  return Diagnostic{file, line, column, s, message, std::string(source)};
}

// Output captured from the real compilers on this machine; every chunking must give the same.
TEST(Problems, RealCompilerOutput) {
  struct Case {
    const char* fixture;
    std::vector<Diagnostic> expected;
  } cases[] = {
      {"rustc-errors.txt",
       {diag("/w/src/main.rs", 4, 20, Severity::error, "cannot find value `y` in this scope", RUSTC),
        diag("/w/src/main.rs", 2, 18, Severity::error, "mismatched types", RUSTC)}},
      {"rustc-warnings.txt",
       {diag("/w/src/warn.rs", 4, 9, Severity::warning, "variable does not need to be mutable", RUSTC),
        diag("/w/src/warn.rs", 3, 9, Severity::warning, "unused variable: `unused`", RUSTC),
        diag("/w/src/warn.rs", 1, 4, Severity::warning, "function `helper` is never used", RUSTC)}},
      {"javac.txt",
       {diag("/w/src/Main.java", 4, 1, Severity::error, "incompatible types: String cannot be converted to int", GRADLE),
        diag("/w/src/Main.java", 5, 1, Severity::warning, "[rawtypes] found raw type: List", GRADLE),
        diag("/w/src/Main.java", 5, 1, Severity::warning, "[rawtypes] found raw type: ArrayList", GRADLE),
        diag("/w/src/Main.java", 6, 1, Severity::warning, "[unchecked] unchecked call to add(E) as a member of the raw type List", GRADLE),
        diag("/w/src/Main.java", 7, 1, Severity::error, "cannot find symbol", GRADLE)}},
      {"tsc.txt",
       {diag("/w/src/a.ts", 1, 7, Severity::error, "TS2322: Type 'string' is not assignable to type 'number'.", TSC),
        diag("/w/src/a.ts", 2, 34, Severity::error, "TS2551: Property 'lenght' does not exist on type 'string'. Did you mean 'length'?", TSC),
        diag("/w/src/a.ts", 3, 9, Severity::error, "TS2552: Cannot find name 'undefinedName'. Did you mean 'undefined'?", TSC)}},
  };
  for (const auto& c : cases) {
    const std::string text = fixture(c.fixture);
    ASSERT_FALSE(text.empty()) << c.fixture;
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, text.size()}) {
      Problems p(std::nullopt, "/w");
      EXPECT_EQ(feed_in_pieces(p, text, piece), c.expected) << c.fixture << " in pieces of " << piece;
    }
  }
}

// Lines from tools this machine lacks (Kotlin, Go) and the edge shapes of every format.
TEST(Problems, SingleLines) {
  struct Case {
    const char* line;
    std::optional<Diagnostic> expected;
  } cases[] = {
      {"w: file:///proj/app/Main.kt:10:5 Variable 'x' is never used",
       diag("/proj/app/Main.kt", 10, 5, Severity::warning, "Variable 'x' is never used", GRADLE)},
      {"e: /proj/app/Main.kt: (12, 8): Unresolved reference: foo",
       diag("/proj/app/Main.kt", 12, 8, Severity::error, "Unresolved reference: foo", GRADLE)},
      {"i: file:///C:/x/Main.kt:3:1 info text", diag("/C:/x/Main.kt", 3, 1, Severity::info, "info text", GRADLE)},
      {"e: /proj/Main.kt: (12, 8 Unresolved", std::nullopt},
      {"e: file:///proj/Main.kt:1:2", std::nullopt},
      {"src/Main.java:7: error: cannot find symbol", diag("/w/src/Main.java", 7, 1, Severity::error, "cannot find symbol", GRADLE)},
      {"Main.java:x7: error: bad", std::nullopt},
      {"error: error: only a pattern", std::nullopt},
      {":3: error: empty file: warning: W.java:4: warning: later", std::nullopt},
      {"./cmd/main.go:12:5: undefined: x", diag("/w/cmd/main.go", 12, 5, Severity::error, "undefined: x", GO)},
      {"main.go:12: undefined: x", std::nullopt},
      {"main.rs:1:2: not go", std::nullopt},
      {"a/b.go:-1:2: minus", std::nullopt},
      {"a/b.go:+3:0: plus and zero", diag("/w/a/b.go", 3, 1, Severity::error, "plus and zero", GO)},
      {"a/b.go:4294967296:1: overflow", std::nullopt},
      {"src/x.ts(0,0): warning TS1: zero", diag("/w/src/x.ts", 1, 1, Severity::warning, "TS1: zero", TSC)},
      {"src/(a).ts( 4 , 2 ): error TS2322: Type mismatch", diag("/w/src/(a).ts", 4, 2, Severity::error, "TS2322: Type mismatch", TSC)},
      {"src/x.ts(4): error TS1: no column", std::nullopt},
      {"../lib/x.go:1:1: up", diag("/lib/x.go", 1, 1, Severity::error, "up", GO)},
  };
  for (const auto& c : cases) {
    Problems p(std::nullopt, "/w");
    auto got = p.feed(std::string(c.line) + "\r\n");
    if (c.expected) {
      ASSERT_EQ(got.size(), 1u) << c.line;
      EXPECT_EQ(got[0], *c.expected) << c.line;
    } else {
      EXPECT_TRUE(got.empty()) << c.line << " gave " << (got.empty() ? "" : got[0].file.string());
    }
  }
}

TEST(Problems, RustcHeadersCarryAcrossChunksAndAreUsedOnce) {
  Problems p(std::nullopt, "/w");
  EXPECT_TRUE(p.feed("error[E0308]: mismatched types\n").empty());
  auto got = p.feed("  --> src/main.rs:4:9\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], diag("/w/src/main.rs", 4, 9, Severity::error, "mismatched types", RUSTC));
  EXPECT_TRUE(p.feed("  --> src/main.rs:5:9\n").empty()) << "a location without a new header";

  EXPECT_EQ(p.feed("note: see here\n --> src/lib.rs:1:1\n").at(0).severity, Severity::info);
  auto help = p.feed("warning: w\nhelp: h\n --> src/lib.rs:2:2\n");
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].message, "w") << "help leaves the pending header alone";
}

TEST(Problems, LinesSplitAcrossChunks) {
  Problems p(std::nullopt, "/w");
  EXPECT_TRUE(p.feed("src/a.ts(3,").empty());
  auto got = p.feed("7): error TS1005: ';' expected.\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].line, 3u);
  EXPECT_EQ(got[0].column, 7u);
}

// A line longer than 64 KiB is skipped to its end however the output was cut, never read from
// its middle (where a file name and a line number may well stand); the next line is read as
// usual. A line of exactly 64 KiB is still matched.
TEST(Problems, LinesLongerThanTheCarryAreSkippedWhole) {
  const auto go_line = [](std::size_t length) {
    const std::string tail = ".go:1:1: long";
    return std::string(length - tail.size(), 'x') + tail;
  };
  const auto logged = [](std::size_t length) {
    const std::string head = "log: ", tail = " main.go:3:4: undefined: q";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    const char* name;
    std::string line;  // without its "\n"
    bool matched;
  } cases[] = {
      {"a log line of 1,000 bytes", logged(1000), false},
      {"a log line of 70,000 bytes", logged(70000), false},
      {"a log line of 200,000 bytes", logged(200000), false},
      {"a diagnostic of exactly 64 KiB", go_line(Problems::MAX_CARRY), true},
      {"a diagnostic one byte longer", go_line(Problems::MAX_CARRY + 1), false},
      {"a diagnostic of 200,000 bytes", go_line(200000), false},
  };
  for (const Case& c : cases) {
    const std::string output = "a.go:1:1: before\n" + c.line + "\nb.go:2:3: after\n";
    for (std::size_t piece : {std::size_t{1000}, std::size_t{4096}, std::size_t{65536}, std::size_t{65537}, output.size()}) {
      Problems p(std::nullopt, "/w");
      std::vector<std::string> files;
      for (const auto& d : feed_in_pieces(p, output, piece)) files.push_back(d.file.filename().string().substr(0, 8));
      std::vector<std::string> want{"a.go"};
      if (c.matched) want.push_back("xxxxxxxx");
      want.push_back("b.go");
      EXPECT_EQ(files, want) << c.name << " in pieces of " << piece;
    }
  }
}

// A task's standard output and standard error arrive interleaved; an unfinished line of one
// stream is never joined with the other's lines, nor does a rustc header wait across streams.
TEST(Problems, EachStreamKeepsItsOwnUnfinishedLine) {
  struct Piece {
    std::size_t stream;
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<Diagnostic> want;
  };
  const std::vector<Case> cases = {
      {"a split stdout line with a stderr line between its parts",
       {{1, "src/a.ts(3,"}, {2, "main.go:1:2: undefined: y\n"}, {1, "7): error TS1005: ';' expected.\n"}},
       {diag("/w/main.go", 1, 2, Severity::error, "undefined: y", GO),
        diag("/w/src/a.ts", 3, 7, Severity::error, "TS1005: ';' expected.", TSC)}},
      {"a stdout fragment is not glued to a stderr line",
       {{1, "ysrc/a.ts"}, {2, "main.go:1:2: undefined: x\n"}, {1, "\n"}},
       {diag("/w/main.go", 1, 2, Severity::error, "undefined: x", GO)}},
      {"both streams split at once",
       {{1, "one.go:1:"}, {2, "two.go:2:"}, {2, "2: b\n"}, {1, "1: a\n"}},
       {diag("/w/two.go", 2, 2, Severity::error, "b", GO), diag("/w/one.go", 1, 1, Severity::error, "a", GO)}},
      {"a rustc header waits for the location on its own stream",
       {{2, "error[E0308]: mismatched types\n"}, {1, "warning: from stdout\n"}, {2, " --> src/main.rs:4:9\n"}},
       {diag("/w/src/main.rs", 4, 9, Severity::error, "mismatched types", RUSTC)}},
      {"the owner's lines (stream 0) keep their own carry too",
       {{0, "log.go:3:"}, {1, "out.go:1:1: o\n"}, {0, "4: logged\n"}},
       {diag("/w/out.go", 1, 1, Severity::error, "o", GO), diag("/w/log.go", 3, 4, Severity::error, "logged", GO)}},
  };
  for (const auto& c : cases) {
    Problems p(std::nullopt, "/w");
    std::vector<Diagnostic> got;
    for (const auto& piece : c.pieces) {
      auto found = p.feed(piece.text, piece.stream);
      got.insert(got.end(), found.begin(), found.end());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}
TEST(Problems, DuplicatesAndTheCap) {
  Problems p(std::nullopt, "/w");
  EXPECT_EQ(p.feed("a.go:1:1: same\na.go:1:1: same\n").size(), 1u);
  EXPECT_TRUE(p.feed("warning: same\n --> a.go:1:1\n").empty()) << "another severity is still the same diagnostic";

  Problems capped(std::nullopt, "/w");
  std::string lines;
  for (int i = 1; i <= 1005; ++i) lines += "a.go:" + std::to_string(i) + ":1: e\n";
  EXPECT_EQ(capped.feed(lines).size(), 1000u);
  EXPECT_TRUE(capped.feed("b.go:1:1: e\n").empty());
}

TEST(Problems, EnabledMatchers) {
  struct Case {
    std::optional<std::vector<std::string>> ids;
    std::size_t enabled;
  } cases[] = {
      {std::nullopt, 4},
      {std::vector<std::string>{"tovran.go", "other"}, 1},
      {std::vector<std::string>{}, 0},
      {std::vector<std::string>{"Tovran.go"}, 0},
      {std::vector<std::string>{"tovran.tsc", "tovran.tsc", "tovran.gradle"}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Problems(c.ids, "/w").enabled_count(), c.enabled);

  Problems go_only(std::vector<std::string>{"tovran.go", "other"}, "/w");
  auto got = go_only.feed("src/Main.java:7: error: x\nerror: e\n --> a.rs:1:1\nm.go:1:2: g\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, GO);
  Problems none(std::vector<std::string>{}, "/w");
  EXPECT_TRUE(none.feed("m.go:1:2: g\n").empty());
}

TEST(Problems, Locate) {
  struct Case {
    const char* root;
    const char* file;
    const char* expected;
  } cases[] = {
      {"/w/app", "../lib/x.rs", "/w/lib/x.rs"},
      {"/w", "../../../../x.rs", "/x.rs"},
      {".", "./cmd/main.go", "cmd/main.go"},
      {".", "../a.go", "a.go"},
      {"/w", "/abs/./x/../y.go", "/abs/y.go"},
      {"rel/dir", "../../up.go", "rel/up.go"},
  };
  for (const auto& c : cases) EXPECT_EQ(Problems::locate(c.root, Raw{c.file, 0, 0, Severity::info, "m"}, GO).file, c.expected) << c.file;
}

}  // namespace
}  // namespace tovran::toolchain

#include "tovran-search/text_search.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovran-search/testing.hpp"
#include "tovran-search/words.hpp"

namespace tovran::search {
namespace {

using namespace tovran::search::testing;

TextSearchOptions literal(std::string query, bool case_sensitive = true, bool whole_word = false) {
  TextSearchOptions o;
  o.query = std::move(query);
  o.case_sensitive = case_sensitive;
  o.whole_word = whole_word;
  return o;
}

TextSearchOptions regex(std::string query) {
  TextSearchOptions o = literal(std::move(query));
  o.regex = true;
  return o;
}

// All matches of a search over bytes in memory, through the same scan a real search uses.
std::vector<TextMatch> matches_in(const TextSearchOptions& options, std::string_view bytes,
                                  const TextFacts* facts = nullptr) {
  auto started = Scan::start(options, Cancel());
  auto* scan = std::get_if<std::unique_ptr<Scan>>(&started);
  if (!scan) {
    ADD_FAILURE() << "no scan for " << options.query;
    return {};
  }
  auto worker = (*scan)->worker();
  (*scan)->scan(*worker, "/mem", "mem", "mem", {.bytes = &bytes, .facts = facts});
  auto outcome = (*scan)->finish();
  return outcome.results.empty() ? std::vector<TextMatch>{} : outcome.results[0].matches;
}

TEST(BuildPattern, WordBoundariesFollowTheRawQuery) {
  const std::string s = word_starts_here(), e = word_ends_here(), b = with_unicode_words("\\b");
  const std::string w = "[" + std::string(WORD_ITEMS) + "]";
  struct Case {
    TextSearchOptions options;
    std::string pattern;
  };
  const Case cases[] = {
      {literal("a.b"), "a\\.b"},
      {literal("foo", true, true), s + "(?:foo)" + e},
      {literal("-x", true, true), "(?:\\-x)" + e},
      {literal("x-", true, true), s + "(?:x\\-)"},
      {literal("été", true, true), s + "(?:été)" + e},
      {literal("_9", true, true), s + "(?:\\_9)" + e},
      {[] { auto o = regex("\\w+"); o.whole_word = true; return o; }(), "(?:" + w + "+)"},
      {[] { auto o = regex("(a)b"); o.whole_word = true; return o; }(), "(?:(a)b)" + b},
  };
  for (const auto& c : cases) EXPECT_EQ(build_pattern(c.options), c.pattern) << c.options.query;
}

TEST(TextMatches, WordsHoldTheirCombiningMarks) {
  // Unicode's word characters: letters, marks, decimal numbers, connector punctuation, joiners.
  const std::string naive = "nai\u0308ve\n", kitab = "\u0915\u093f\u0924\u093e\u092c\n";
  struct Case {
    const char* name;
    TextSearchOptions options;
    std::string bytes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // column, length
  };
  const auto word = [](const char* q) { return literal(q, true, true); };
  const Case cases[] = {
      {"whole word before a combining mark", word("nai"), naive, {}},
      {"whole word of a consonant with its vowel sign", word("\u0915"), kitab, {}},
      {"whole word, the whole word", word("nai\u0308ve"), naive, {{1, 6}}},
      {"\\w+ keeps a word whole", regex("\\w+"), kitab, {{1, 5}}},
      {"\\w+ over a decomposed letter", regex("\\w+"), naive, {{1, 6}}},
      {"\\b inside a word", regex("nai\\b"), naive, {}},
      {"\\B inside a word", regex("\u0915\\B"), kitab, {{1, 1}}},
      {"\\W between words", regex("\\W+"), "a, \u0915\u093f!\n", {{2, 2}, {6, 1}}},
      {"[\\w] in a class", regex("[\\w]+"), kitab, {{1, 5}}},
      {"[^\\W] in a class", regex("[^\\W]+"), kitab, {{1, 5}}},
      {"[^\\W\\d] letters and marks without digits", regex("[^\\W\\d]+"), "ab1\u0915\u093f\n", {{1, 2}, {4, 2}}},
      {"[,\\W] either", regex("[x\\W]+"), "ax, b\n", {{2, 3}}},
      {"[[:word:]] in a class", regex("[[:word:]]+"), kitab, {{1, 5}}},
      {"\\b in a class stays a backspace", regex("[\\b]"), "a\bb\n", {{2, 1}}},
      {"zero-width joiner inside a word", word("a"), "a\u200db\n", {}},
      {"underscore is a word character", word("foo"), "foo_bar foo\n", {{9, 3}}},
      {"ASCII whole word still found", word("foo"), "food\na foo b\n", {{3, 3}}},
      {"a rejected candidate is retried one character on", word("aa"), "aaa aa\n", {{5, 2}}},
      {"case-insensitive whole word", literal("\u00c9t\u00e9", false, true), "\u00e9t\u00e9s \u00e9t\u00c9\n", {{6, 3}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const auto& m : matches_in(c.options, c.bytes)) spans.emplace_back(m.column, m.length);
    EXPECT_EQ(spans, c.spans) << c.name;
  }
}

struct Found {
  std::uint64_t line, column, length;
  std::string text;
  std::uint64_t start;
  bool operator==(const Found&) const = default;
};

std::vector<Found> found(const std::vector<TextMatch>& matches) {
  std::vector<Found> out;
  for (const auto& m : matches) out.push_back({m.line, m.column, m.length, m.text, m.start});
  return out;
}

void PrintTo(const Found& f, std::ostream* os) {
  *os << "{" << f.line << ":" << f.column << "+" << f.length << " '" << f.text << "' @" << f.start << "}";
}

TEST(TextMatches, ColumnsLengthsAndPreviews) {
  const std::string a200(200, 'a'), a160(160, 'a'), z500(500, 'z');
  struct Case {
    const char* name;
    TextSearchOptions options;
    std::string bytes;
    std::vector<Found> expected;
  };
  const Case cases[] = {
      {"characters, not bytes", literal("Foo", false), "h\xc3\xa9llo FOO\n", {{1, 7, 3, "héllo FOO", 6}}},
      {"leading tab dropped", literal("foo"), "x\n\tconst x = foo();\n", {{2, 12, 3, "const x = foo();", 10}}},
      {"long lead-in", literal("foo"), a200 + "foo", {{1, 201, 3, "\u2026" + a160 + "foo", 161}}},
      {"exactly 160 before", literal("foo"), a160 + "foo", {{1, 161, 3, a160 + "foo", 160}}},
      {"long tail cut", literal("foo"), "foo" + z500, {{1, 1, 3, "foo" + z500.substr(0, 160), 0}}},
      {"CR LF and trailing blanks", literal("foo"), "foo  \r\n", {{1, 1, 3, "foo", 0}}},
      {"end anchor before CR LF", regex("foo$"), "foo\r\nfoo x\n", {{1, 1, 3, "foo", 0}}},
      {"blank query", literal(" "), "a b\n", {{1, 2, 1, "a b", 1}}},
      {"Unicode white space around", literal("foo"), "\u3000\u3000foo x\u00a0\u2003\n", {{1, 3, 3, "foo x", 0}}},
      {"match inside the indent", literal("  x"), "    x\n", {{1, 3, 3, "  x", 0}}},
      {"wide match before wide blanks", literal("\u00e9"), "caf\u00e9\u2003\u00a0\n", {{1, 4, 1, "caf\u00e9", 3}}},
      {"blank match kept, blanks after it dropped", literal("\u3000"), "a\u3000\u3000\n",
       {{1, 2, 1, "a\u3000", 1}, {1, 3, 1, "a\u3000\u3000", 2}}},
      {"empty matches skipped", regex("x*"), "axbxx\n", {{1, 2, 1, "axbxx", 1}, {1, 4, 2, "axbxx", 3}}},
      // Resuming one byte after an empty match would land inside "é" and lose the line's rest.
      {"empty match before a wide character", regex("x*"), "\xc3\xa9x\n", {{1, 2, 1, "éx", 1}}},
      {"literal dot", literal("a.b"), "axb\na.b\n", {{2, 1, 3, "a.b", 0}}},
      {"whole word", literal("foo", true, true), "food\na foo b\n", {{2, 3, 3, "a foo b", 2}}},
      {"no leading boundary for -x", literal("-x", true, true), "a-x\n--x\n-xy\n",
       {{1, 2, 2, "a-x", 1}, {2, 2, 2, "--x", 1}}},
      {"invalid bytes read as U+FFFD", literal("b"), "a\xff" "b\n", {{1, 3, 1, "a\xef\xbf\xbd" "b", 2}}},
      {"UTF-8 mark dropped", literal("a"), "\xef\xbb\xbf" "a\n", {{1, 1, 1, "a", 0}}},
      {"UTF-16 LE with mark", literal("hi"), std::string("\xff\xfeh\0i\0\n\0", 8), {{1, 1, 2, "hi", 0}}},
      {"UTF-16 BE with mark", literal("hi"), std::string("\xfe\xff\0h\0i\0\n", 8), {{1, 1, 2, "hi", 0}}},
      {"UTF-16 without mark is binary", literal("hi"), std::string("h\0i\0\n\0", 6), {}},
      {"NUL ends the file", literal("foo"), std::string("foo\n\0foo\n", 9), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found(matches_in(c.options, c.bytes)), c.expected) << c.name;
    // A literal searched as its escaped pattern must give the same: the whole-block shortcut
    // for literals may only ever find what line-by-line matching finds.
    if (!c.options.regex) {
      auto as_regex = c.options;
      as_regex.regex = true;
      as_regex.whole_word = false;
      as_regex.query = build_pattern(c.options);
      EXPECT_EQ(found(matches_in(as_regex, c.bytes)), c.expected) << c.name << " as a pattern";
    }
  }
}

TEST(SearchText, ALineTooCostlyForTheEngineMarksTheSearchTruncatedAndTheNextLinesAreSearched) {
  const std::string costly = std::string(40, 'a') + "! ab\n";
  for (const char* query : {"(a+)+b", "(a|a)+b", "(?:a*)*b"}) {
    auto started = Scan::start(regex(query), Cancel());
    auto& scan = *std::get<std::unique_ptr<Scan>>(started);
    auto worker = scan.worker();
    const std::string text = costly + "xx ab\n";
    const std::string_view bytes(text);
    EXPECT_TRUE(scan.scan(*worker, "/a", "a", "a", {.bytes = &bytes}));
    const auto outcome = scan.finish();
    EXPECT_TRUE(outcome.truncated) << query;
    ASSERT_EQ(outcome.results.size(), 1u) << query;
    ASSERT_FALSE(outcome.results[0].matches.empty()) << query;
    EXPECT_EQ(outcome.results[0].matches.back().line, 2u) << query;
    EXPECT_EQ(outcome.results[0].matches.back().column, 4u) << query;
  }
  // Simple patterns over the same lines finish and leave the search complete.
  auto started = Scan::start(literal("ab"), Cancel());
  auto& scan = *std::get<std::unique_ptr<Scan>>(started);
  auto worker = scan.worker();
  const std::string_view bytes(costly);
  scan.scan(*worker, "/a", "a", "a", {.bytes = &bytes});
  const auto outcome = scan.finish();
  EXPECT_FALSE(outcome.truncated);
  EXPECT_EQ(outcome.match_count, 1u);
}

TEST(TextMatches, PatternsSearchedInTheWholeTextFindWhatLineByLineFinds) {
  const std::string text =
      "ab\r\nab1 x.y\r\nfoo bar\n\xff foo\nmutex_trylock(m)\nxab\n\u0915ab \u093f\nc3 aab2\nfoo";
  for (const char* query : {"ab", "\\bab\\w*", "foo|bar", "mutex_[a-z]+lock\\(", "[a-c]+\\d", "x.y", "b\\b", "\\Bb"}) {
    for (const bool whole_word : {false, true}) {
      auto whole = regex(query);
      whole.whole_word = whole_word;
      // An empty lookahead changes no match but keeps the pattern line by line.
      auto by_line = regex(build_pattern(whole) + "(?=)");
      EXPECT_EQ(found(matches_in(whole, text)), found(matches_in(by_line, text))) << query << " " << whole_word;
    }
  }
}

TEST(TextMatches, LineNumbersAndNulAcrossBlocks) {
  // Lines straddle the block edges; a NUL in a later block keeps the earlier blocks' matches.
  // Hits on adjacent lines, then after more than 8 KiB without one, then every 97 lines: the line
  // feeds between hits are counted in steps of 16 bytes and groups of 4,080.
  std::string text;
  std::vector<std::uint64_t> expected_lines;
  std::uint64_t line = 1;
  while (text.size() < 3 * LineSearcher::BLOCK) {
    const bool hit = line <= 2 || line == 300 || (line > 300 && line % 97 == 0);
    text += std::string(line % 50, 'y') + (hit ? "needle" : "hay") + std::string(line % 13, 'z') + "\n";
    if (hit) expected_lines.push_back(line);
    ++line;
  }
  for (bool as_pattern : {false, true}) {
    auto options = literal("needle");
    options.regex = as_pattern;
    std::vector<std::uint64_t> lines;
    for (const auto& m : matches_in(options, text)) lines.push_back(m.line);
    EXPECT_EQ(lines, expected_lines);

    std::string with_nul = text;
    with_nul[2 * LineSearcher::BLOCK + 10] = '\0';
    lines.clear();
    for (const auto& m : matches_in(options, with_nul)) lines.push_back(m.line);
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.back(), expected_lines.back());
    EXPECT_GT(lines.size(), expected_lines.size() / 2);
  }
}

TEST(TextMatches, KnownFactsChangeNothing) {
  // Blocks of text with hits everywhere, some made invalid UTF-8 or cut by a NUL: facts handed in
  // (as the index keeps them) must give what a search finding them itself gives.
  std::string base;
  for (int i = 0; base.size() < 4 * LineSearcher::BLOCK; ++i) base += (i % 7 ? "hay hay\n" : "a needle here\n");
  std::vector<std::string> texts{base, "\xef\xbb\xbf" + base};
  texts.push_back(base);
  texts.back()[LineSearcher::BLOCK + 5] = '\xff';
  texts.push_back(base);
  texts.back()[3 * LineSearcher::BLOCK + 5] = '\0';
  for (bool pattern : {false, true}) {
    auto options = literal("needle");
    options.regex = pattern;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::string scratch;
      const TextFacts facts = facts_of(decode_marked(texts[i], scratch));
      const auto found = matches_in(options, texts[i]);
      EXPECT_GT(found.size(), 1000u) << i;
      EXPECT_EQ(matches_in(options, texts[i], &facts), found) << i;
    }
  }
}

// Every line a searcher hands on, with its number.
struct Lines final : LineSink {
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  bool line(std::uint64_t number, std::string_view bytes) override {
    seen.emplace_back(number, std::string(bytes));
    return true;
  }
};

TEST(TextMatches, FilesReadWholeWhateverTheirKnownSize) {
  // A file is read to its end even when the size known for it is out of date (it grew or shrank
  // since), and a NUL stops reading only past the block that holds it.
  std::string base;
  for (int i = 0; base.size() < 3 * LineSearcher::BLOCK + 100; ++i) base += "line " + std::to_string(i) + "\n";
  std::string with_nul = base;
  with_nul[LineSearcher::BLOCK + 7] = '\0';
  const TempDir dir;
  for (const auto& text : {std::string("one line"), base, with_nul}) {
    write_file(dir.path() / "f.txt", text);
    LineSearcher expected_searcher;
    Lines expected;
    expected_searcher.search_bytes(text, expected);
    const Fd file(::open((dir.path() / "f.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    struct stat st;
    ASSERT_EQ(::fstat(file.get(), &st), 0);
    for (const off_t known : {st.st_size, off_t{1}, st.st_size / 2, st.st_size * 3, off_t{-1}}) {
      struct stat claimed = st;
      claimed.st_size = known;
      ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
      LineSearcher searcher;
      Lines lines;
      ASSERT_TRUE(known < 0 ? searcher.search_file(file.get(), lines) : searcher.search_file(file.get(), lines, &claimed));
      EXPECT_EQ(lines.seen, expected.seen) << text.size() << " known as " << known;
    }
  }
}

TEST(TextMatches, TenThousandPerFileAtMost) {
  std::string line;
  for (int i = 0; i < 10'005; ++i) line += "x ";
  auto started = Scan::start(literal("x"), Cancel());
  auto& scan = *std::get<std::unique_ptr<Scan>>(started);
  auto worker = scan.worker();
  const std::string_view one(line), two("x\n");
  EXPECT_TRUE(scan.scan(*worker, "/a", "a", "a", {.bytes = &one}));
  EXPECT_TRUE(scan.scan(*worker, "/b", "b", "b", {.bytes = &two}));
  auto outcome = scan.finish();
  ASSERT_EQ(outcome.results.size(), 2u);
  EXPECT_EQ(outcome.results[0].matches.size(), 10'000u);
  EXPECT_EQ(outcome.match_count, 10'001u);
  EXPECT_TRUE(outcome.truncated);
}

TEST(Scan, LimitsOnResultsAndMatches) {
  struct Case {
    const char* name;
    std::uint64_t max_results, max_matches;
    std::vector<std::string> files;
    std::vector<std::size_t> kept;  // matches per stored result
    bool truncated;
    bool last_answer;
  };
  const Case cases[] = {
      {"room for all", 10, 100, {"x x x\n", "x x x x\n"}, {3, 4}, false, true},
      {"second file cut to the room", 10, 5, {"x x x\n", "x x x x\n"}, {3, 2}, true, false},
      {"no room left", 10, 3, {"x x x\n", "x\n"}, {3}, true, false},
      {"one result", 1, 100, {"x\n", "x\n"}, {1}, true, false},
  };
  for (const auto& c : cases) {
    auto options = literal("x");
    options.max_results = c.max_results;
    options.max_matches = c.max_matches;
    auto started = Scan::start(options, Cancel());
    auto& scan = *std::get<std::unique_ptr<Scan>>(started);
    auto worker = scan.worker();
    bool answer = true;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string_view bytes(c.files[i]);
      const std::string name = "f" + std::to_string(i);
      answer = scan.scan(*worker, "/" + name, name, name, {.bytes = &bytes});
    }
    auto outcome = scan.finish();
    std::vector<std::size_t> kept;
    for (const auto& r : outcome.results) kept.push_back(r.matches.size());
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(outcome.truncated, c.truncated) << c.name;
    EXPECT_EQ(answer, c.last_answer) << c.name;
    EXPECT_EQ(outcome.file_count, kept.size()) << c.name;
    EXPECT_EQ(outcome.files_scanned, c.files.size()) << c.name;
  }
}

TEST(SearchText, WalksFilesWithinSizeMaskAndIgnoreRules) {
  TempDir dir;
  write_file(dir / "b.txt", "needle one\n");
  write_file(dir / "a/c.ts", "x\nneedle two\n");
  write_file(dir / "a/c.d.ts", "needle\n");
  write_file(dir / "empty.txt", "");
  write_file(dir / "big.txt", std::string(MAX_FILE_SIZE + 1, 'n'));
  std::string exactly(MAX_FILE_SIZE, 'n');
  exactly.replace(0, 7, "needle\n");
  write_file(dir / "exact.txt", exactly);
  write_file(dir / "bin.dat", std::string("needle\0\n", 8));
  write_file(dir / "node_modules/m.txt", "needle\n");
  write_file(dir / ".ignore", "skipped.txt\n");
  write_file(dir / "skipped.txt", "needle\n");
  const Roots roots{dir.path()};

  auto outcome = search_text(roots, literal("needle"), Cancel());
  std::vector<std::string> rels;
  for (const auto& r : outcome.results) rels.push_back(r.relative);
  EXPECT_EQ(rels, (std::vector<std::string>{"a/c.d.ts", "a/c.ts", "b.txt", "exact.txt"}));
  EXPECT_EQ(outcome.files_scanned, 5u);  // bin.dat counts; empty and oversized files do not
  EXPECT_EQ(outcome.match_count, 4u);
  EXPECT_FALSE(outcome.truncated);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.results[1].matches[0].line, 2u);
  EXPECT_EQ(outcome.results[1].path, dir / "a/c.ts");
  EXPECT_EQ(outcome.results[1].name, "c.ts");

  auto masked = literal("needle");
  masked.file_mask = "*.ts, !*.d.ts";
  auto only_ts = search_text(roots, masked, Cancel());
  ASSERT_EQ(only_ts.results.size(), 1u);
  EXPECT_EQ(only_ts.results[0].relative, "a/c.ts");
  EXPECT_EQ(only_ts.files_scanned, 1u);
}

TEST(SearchText, FinishedOutcomesWithoutSearching) {
  TempDir dir;
  write_file(dir / "a.txt", "needle\n");
  auto empty = search_text({dir.path()}, literal(""), Cancel());
  EXPECT_EQ(empty.elapsed_ms, 0.0);
  EXPECT_EQ(empty.files_scanned, 0u);
  EXPECT_FALSE(empty.error);

  auto bad = search_text({dir.path()}, regex("(unbalanced"), Cancel());
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->find("parenthes"), std::string::npos) << *bad.error;
  EXPECT_EQ(bad.files_scanned, 0u);
  EXPECT_TRUE(bad.results.empty());

  auto line_feed = search_text({dir.path()}, regex("a\\nb"), Cancel());
  EXPECT_TRUE(line_feed.error);

  auto no_roots = search_text({}, literal("needle"), Cancel());
  EXPECT_FALSE(no_roots.truncated);
  EXPECT_EQ(no_roots.files_scanned, 0u);
}

TEST(SearchText, CancelledSearchGivesNothingButTheCount) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) write_file(dir / ("f" + std::to_string(i)), "needle\n");
  Cancel cancel;
  auto options = literal("needle");
  auto started = Scan::start(options, cancel);
  auto& scan = *std::get<std::unique_ptr<Scan>>(started);
  auto worker = scan.worker();
  const std::string_view bytes("needle\n");
  scan.scan(*worker, "/a", "a", "a", {.bytes = &bytes});
  cancel.cancel();
  EXPECT_TRUE(scan.should_stop());
  auto outcome = scan.finish();
  EXPECT_TRUE(outcome.results.empty());
  EXPECT_TRUE(outcome.truncated);
  EXPECT_EQ(outcome.files_scanned, 1u);
  EXPECT_EQ(outcome.match_count, 0u);

  auto walked = search_text({dir.path()}, options, cancel);
  EXPECT_TRUE(walked.truncated);
  EXPECT_TRUE(walked.results.empty());
}

TEST(SearchText, UnreadableFileCountsAndGivesNothing) {
  auto started = Scan::start(literal("x"), Cancel());
  auto& scan = *std::get<std::unique_ptr<Scan>>(started);
  auto worker = scan.worker();
  const Fd none;
  EXPECT_TRUE(scan.scan(*worker, "/nonexistent/deleted.txt", "deleted.txt", "deleted.txt", {.file = &none}));
  auto outcome = scan.finish();
  EXPECT_EQ(outcome.files_scanned, 1u);
  EXPECT_TRUE(outcome.results.empty());
}

}  // namespace
}  // namespace tovran::search

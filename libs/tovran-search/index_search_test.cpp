#include <gtest/gtest.h>

#include "tovran-search/index.hpp"
#include "tovran-search/testing.hpp"

namespace tovran::search {
namespace {

using namespace tovran::search::testing;

TextSearchOptions query(std::string q, bool case_sensitive = false) {
  TextSearchOptions o;
  o.query = std::move(q);
  o.case_sensitive = case_sensitive;
  return o;
}

std::shared_ptr<const Index> build(const Roots& roots) {
  auto index = Index::build(roots, 1000, 1ull << 30, Cancel());
  if (!index) throw std::runtime_error("no index");
  return std::make_shared<const Index>(std::move(*index));
}

std::vector<std::string> relatives(const TextSearchOutcome& o) {
  std::vector<std::string> out;
  for (const auto& r : o.results) out.push_back(r.relative);
  return out;
}

TEST(Extends, LongerQueriesOnly) {
  struct Case {
    const char* query;
    const char* previous;
    bool case_sensitive;
    bool extends;
  };
  const Case cases[] = {
      {"foob", "foo", true, true},   {"foo", "foo", false, false}, {"Foo", "foo", false, true},
      {"Foo", "foo", true, false},   {"éa", "é", false, true},     {"éa", "É", false, false},
      {"x", "", false, false},       {"afoo", "foo", true, true},  {"fo", "foo", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extends(c.query, c.previous, c.case_sensitive), c.extends) << c.query << " / " << c.previous;
}

TEST(Narrowing, CoversOnlyTheSameSettingsAndAnExtendedQuery) {
  Narrowing n;
  n.roots = {"/w", "/v"};
  n.query = "foo";
  n.file_mask = "*.ts";
  struct Case {
    const char* name;
    std::function<void(TextSearchOptions&, Roots&)> change;
    bool covers;
  };
  const Case cases[] = {
      {"longer query", [](auto&, auto&) {}, true},
      {"mask widened", [](auto& o, auto&) { o.file_mask = "*.ts,*.tsx"; }, false},
      {"regex", [](auto& o, auto&) { o.regex = true; }, false},
      {"whole word", [](auto& o, auto&) { o.whole_word = true; }, false},
      {"case", [](auto& o, auto&) { o.case_sensitive = true; }, false},
      {"ignore files", [](auto& o, auto&) { o.respect_ignore = false; }, false},
      {"roots reordered", [](auto&, auto& r) { r = {"/v", "/w"}; }, false},
      {"same query", [](auto& o, auto&) { o.query = "foo"; }, false},
  };
  for (const auto& c : cases) {
    TextSearchOptions o = query("foob");
    o.file_mask = "*.ts";
    Roots roots = n.roots;
    c.change(o, roots);
    EXPECT_EQ(n.covers(o, roots), c.covers) << c.name;
  }
}

TEST(IndexSearchText, NarrowsToPreviousHitsAndChangedFiles) {
  TempDir dir;
  write_file(dir / "a.txt", "foobar\n");
  write_file(dir / "b.txt", "foo only\n");
  write_file(dir / "c.txt", "nothing\n");
  write_file(dir / "d.txt", "nothing yet\n");
  auto index = build({dir.path()});

  auto [first, narrowing] = index->search_text(query("foo"), nullptr, Cancel());
  EXPECT_EQ(first.files_scanned, 4u);
  ASSERT_TRUE(narrowing);
  EXPECT_EQ(narrowing->files.size(), 2u);

  auto [second, next] = index->search_text(query("foob"), narrowing, Cancel());
  EXPECT_EQ(second.files_scanned, 2u);  // only the files that held "foo"
  EXPECT_EQ(relatives(second), (std::vector<std::string>{"a.txt"}));

  // A changed file gets a newer version and is searched again, though it missed before.
  write_file(dir / "d.txt", "foobaz\n");
  auto refreshed = index->refresh(Index::Scope::partial, {dir / "d.txt"}, Cancel());
  ASSERT_EQ(refreshed.kind, Refreshed::Kind::updated);
  auto [third, _] = refreshed.index->search_text(query("foob"), narrowing, Cancel());
  EXPECT_EQ(third.files_scanned, 3u);
  EXPECT_EQ(relatives(third), (std::vector<std::string>{"a.txt", "d.txt"}));

  // Equal queries do not narrow; neither does a case-sensitive pair differing in case.
  EXPECT_EQ(index->search_text(query("foo"), narrowing, Cancel()).first.files_scanned, 4u);
  EXPECT_EQ(index->search_text(query("Foob", true), narrowing, Cancel()).first.files_scanned, 4u);
}

TEST(IndexSearchText, NoNarrowingFromCutShortPatternOrWordSearches) {
  TempDir dir;
  write_file(dir / "a.txt", "foo\n");
  write_file(dir / "b.txt", "foo\n");
  auto index = build({dir.path()});
  auto limited = query("foo");
  limited.max_results = 1;
  EXPECT_FALSE(index->search_text(limited, nullptr, Cancel()).second);
  auto pattern = query("fo+");
  pattern.regex = true;
  EXPECT_FALSE(index->search_text(pattern, nullptr, Cancel()).second);
  auto word = query("foo");
  word.whole_word = true;
  EXPECT_FALSE(index->search_text(word, nullptr, Cancel()).second);
  Cancel cancel;
  cancel.cancel();
  auto [cancelled, none] = index->search_text(query("foo"), nullptr, cancel);
  EXPECT_FALSE(none);
  EXPECT_TRUE(cancelled.truncated);
  EXPECT_TRUE(cancelled.results.empty());
  EXPECT_FALSE(index->search_text(query(""), nullptr, Cancel()).second);
}

TEST(IndexSearchText, EmptyIndexGivesAnEmptyOutcome) {
  TempDir dir;
  auto index = build({dir.path()});
  auto [outcome, narrowing] = index->search_text(query("x"), nullptr, Cancel());
  EXPECT_TRUE(outcome.results.empty());
  EXPECT_EQ(outcome.files_scanned, 0u);
  EXPECT_FALSE(outcome.truncated);
}

// The index must answer exactly as a walk of the same tree does.
TEST(IndexSearches, AgreeWithWalking) {
  TempHome home;
  TempDir dir;
  const auto repo = dir / "repo";
  make_ignore_fixture(repo, home.path());
  write_file(repo / "utf16.txt", std::string("\xff\xfe" "c\0o\0n\0t\0e\0n\0t\0 \0o\0f\0\n\0", 24));
  write_file(repo / "src/big.c", std::string(3000, 'y') + "\ncontent of the end\n");
  write_file(repo / "src/bin.o", std::string("content of\0", 11));
  const Roots roots{repo, repo / "sub"};
  auto index = build(roots);

  for (const char* q : {"content of", "CONTENT", "of a"}) {
    for (bool whole_word : {false, true}) {
      auto o = query(q);
      o.whole_word = whole_word;
      o.file_mask = whole_word ? "*.txt" : "";
      const auto walked = search_text(roots, o, Cancel());
      const auto indexed = index->search_text(o, nullptr, Cancel()).first;
      ASSERT_EQ(relatives(indexed), relatives(walked)) << q;
      for (std::size_t i = 0; i < walked.results.size(); ++i) {
        EXPECT_EQ(indexed.results[i].path, walked.results[i].path);
        EXPECT_EQ(indexed.results[i].matches, walked.results[i].matches) << walked.results[i].relative;
      }
      EXPECT_EQ(indexed.match_count, walked.match_count);
      // The binary file is scanned by the walk but excluded from the index (unless masked out).
      EXPECT_EQ(indexed.files_scanned, walked.files_scanned - (whole_word ? 0 : 1));
    }
  }
  EXPECT_TRUE(std::ranges::count(relatives(index->search_text(query("content of"), nullptr, Cancel()).first),
                                 "utf16.txt"));

  Cancel cancel;
  EXPECT_EQ(index->find_named({"a.txt", "important.txt", "x/y", "n.txt"}, 5),
            find_named(roots, {"a.txt", "important.txt", "x/y", "n.txt"}, 5, cancel));
  for (const char* q : {"txt", "A", "nested"})
    for (std::size_t limit : {1u, 3u, 40u}) EXPECT_EQ(index->search_files(q, limit), search_files(roots, q, limit, cancel)) << q;
}

TEST(IndexSearchText, WithoutExcludedEntriesEveryMaskedEntryIsScanned) {
  TempDir dir;
  for (int i = 0; i < 200; ++i) write_file(dir / ("f" + std::to_string(i) + (i % 2 ? ".ts" : ".js")), "text\n");
  auto index = build({dir.path()});
  auto o = query("nomatch");
  o.file_mask = "*.ts";
  EXPECT_EQ(index->search_text(o, nullptr, Cancel()).first.files_scanned, 100u);
}

}  // namespace
}  // namespace tovran::search

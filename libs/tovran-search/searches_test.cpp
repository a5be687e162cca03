#include "tovran-search/searches.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "tovran-search/blocks.hpp"

namespace tovran::search {
namespace {

// A byte of the path that is not UTF-8 reaches the host as the one form names take there, in the
// path and in the relative path, whose lossy text the search matched.
TEST(OutcomeJson, MembersInTheHostsOrder) {
  TextSearchOutcome outcome;
  outcome.results.push_back(TextSearchResult{"/w/d\xff/a \"q\".txt", "a \"q\".txt", "d\xef\xbf\xbd/a \"q\".txt",
                                             {TextMatch{3, 2, 1, "\tx\\y\x01é", 1}}});
  outcome.file_count = 1;
  outcome.match_count = 1;
  outcome.files_scanned = (1ull << 32) + 5;  // narrowed to 32 bits
  outcome.elapsed_ms = 1.25;
  EXPECT_EQ(outcome_json(outcome),
            "{\"results\":[{\"path\":\"/w/d\\udcff/a \\\"q\\\".txt\",\"name\":\"a \\\"q\\\".txt\","
            "\"relative\":\"d\\udcff/a \\\"q\\\".txt\",\"matches\":[{\"line\":3,\"column\":2,\"length\":1,"
            "\"text\":\"\\tx\\\\y\\u0001é\",\"start\":1}]}],\"fileCount\":1,\"matchCount\":1,\"filesScanned\":5,"
            "\"truncated\":false,\"elapsedMs\":1.25}");

  TextSearchOutcome refused;
  refused.error = "missing )";
  refused.elapsed_ms = std::numeric_limits<double>::infinity();
  EXPECT_EQ(outcome_json(refused),
            "{\"results\":[],\"fileCount\":0,\"matchCount\":0,\"filesScanned\":0,\"truncated\":false,"
            "\"error\":\"missing )\",\"elapsedMs\":null}");

  TextSearchOutcome tiny;
  tiny.elapsed_ms = 0.1;
  tiny.truncated = true;
  EXPECT_NE(outcome_json(tiny).find("\"truncated\":true,\"elapsedMs\":0.1}"), std::string::npos);
}

TEST(OutcomeJson, EveryByteThatNeedsAnEscapeGetsOneWhereverItStands) {
  // Texts of up to 40 bytes with one such byte (or one that needs none) at every place: the
  // writer skips plain bytes 16 at a time, and a parser reads back exactly the text.
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x01", "\x1f", "\x7f", "\xc3\xa9", " "};
  for (const auto& special : specials) {
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, special);
        TextSearchOutcome outcome;
        outcome.results.push_back(TextSearchResult{"/w/a", "a", "a", {TextMatch{1, 1, 1, text, 0}}});
        const auto parsed = nlohmann::json::parse(outcome_json(outcome));
        ASSERT_EQ(parsed["results"][0]["matches"][0]["text"].get<std::string>(), text)
            << "byte " << int(static_cast<unsigned char>(special[0])) << " at " << at << " of " << length;
      }
    }
  }
}

TEST(OutcomeJson, WrittenIntoTheBufferGivenBackUntilMemoryIsGivenBack) {
  TextSearchOutcome large;
  large.results.push_back(TextSearchResult{"/w/a", "a", "a", std::vector<TextMatch>(2000, TextMatch{1, 1, 1, "x", 0})});
  large.match_count = 2000;
  TextSearchOutcome small;
  small.elapsed_ms = 1;
  const std::string small_text = outcome_json(small);

  // Builds that other tests left running may give memory back at any moment, dropping the spare;
  // one reuse in three tries shows it kept.
  std::size_t capacity = 0;
  bool reused_once = false;
  for (int i = 0; i < 3 && !reused_once; ++i) {
    std::string text = outcome_json(large);
    capacity = text.capacity();
    give_back_json(std::move(text));
    std::string reused = outcome_json(small);
    EXPECT_EQ(reused, small_text);  // nothing of the larger text is left in it
    reused_once = reused.capacity() == capacity;
    give_back_json(std::move(reused));
  }
  EXPECT_TRUE(reused_once);

  give_back_free_memory();  // an index was released: the spare goes with it
  EXPECT_LT(outcome_json(small).capacity(), capacity);
}

}  // namespace
}  // namespace tovran::search

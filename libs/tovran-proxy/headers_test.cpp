#include "tovran-proxy/headers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tovran::proxy::server {
namespace {

// What a header map must hold, kept the plainest way: a list searched name by name.
struct Model {
  std::vector<HeaderMap::Entry> entries;
  HeaderMap::Entry* find(const std::string& name) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
  }
};

bool same(const HeaderMap& map, const Model& model) {
  const auto& entries = map.entries();
  if (entries.size() != model.entries.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name != model.entries[i].name || entries[i].values != model.entries[i].values) return false;
  }
  return true;
}

// The map is scanned while small and indexed once large; a run of appends, sets and removals over
// a pool of names crosses that line both ways many times, and every step must agree with a list.
TEST(HeaderMap, AgreesWithAPlainListAsItGrowsPastItsIndexAndShrinksBack) {
  std::mt19937 random(41);
  std::vector<std::string> pool;
  for (int i = 0; i < 80; ++i) pool.push_back("n" + std::to_string(i));
  HeaderMap map;
  Model model;
  for (int step = 0; step < 20000; ++step) {
    const std::string& name = pool[random() % pool.size()];
    const std::string value = std::to_string(step);
    // Mostly appends while small, mostly removals while large, so the size wanders across the line.
    const unsigned roll = random() % 10;
    const bool shrink = model.entries.size() > 40 ? roll < 6 : roll < 2;
    if (shrink) {
      map.remove(name);
      std::erase_if(model.entries, [&](const auto& e) { return e.name == name; });
    } else if (roll == 9) {
      map.set(name, value);
      if (auto* e = model.find(name)) {
        e->values = {value};
      } else {
        model.entries.push_back({name, {value}});
      }
    } else {
      map.append(name, value);
      if (auto* e = model.find(name)) {
        e->values.push_back(value);
      } else {
        model.entries.push_back({name, {value}});
      }
    }
    ASSERT_TRUE(same(map, model)) << "step " << step;
    for (const std::string& probe : {pool[step % pool.size()], std::string("absent")}) {
      const auto* expected = model.find(probe);
      const auto* got = map.values(probe);
      ASSERT_EQ(got != nullptr, expected != nullptr) << probe << " at step " << step;
      if (got) ASSERT_EQ(*got, expected->values) << probe << " at step " << step;
    }
  }
  // A copy finds its own entries, not the original's.
  HeaderMap copy = map;
  copy.append("only-in-copy", "c");
  EXPECT_TRUE(copy.contains("only-in-copy"));
  EXPECT_FALSE(map.contains("only-in-copy"));
}

TEST(HeaderMap, StrippingRemovesEveryListedNameOfALargeHead) {
  HeaderMap map;
  std::string listed = "keep-alive";
  for (int i = 0; i < 3000; ++i) {
    map.append("x-" + std::to_string(i), "v");
    if (i % 3 == 0) listed += ", X-" + std::to_string(i);
  }
  map.append("connection", listed);
  map.append("transfer-encoding", "chunked");
  map.append("te", "gzip, trailers");
  strip_hop_by_hop(map, false);
  std::vector<std::string> names;
  for (const auto& e : map.entries()) names.push_back(e.name);
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    if (i % 3 != 0) expected.push_back("x-" + std::to_string(i));
  }
  expected.push_back("te");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(map.first("te"), "trailers");
  EXPECT_FALSE(map.contains("x-0"));
  EXPECT_TRUE(map.contains("x-2999"));
}

}  // namespace
}  // namespace tovran::proxy::server

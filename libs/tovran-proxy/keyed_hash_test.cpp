#include "tovran-proxy/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace tovran::proxy {
namespace {

// The published vectors of SipHash-2-4 (key 00..0f, message 00..len-1): the rounds, the length
// byte and the finish are the ones SipHash-1-3 runs with fewer rounds.
TEST(KeyedHash, SipHashMatchesThePublishedVectors) {
  const HashKey key{0x0706050403020100, 0x0f0e0d0c0b0a0908};
  std::string message;
  for (int i = 0; i < 16; ++i) message += static_cast<char>(i);
  auto hash = [&](std::size_t length) { return sip_hash<2, 4>(key, std::string_view(message).substr(0, length)); };
  EXPECT_EQ(hash(0), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(hash(8), 0x93f5f5799a932462u);
  EXPECT_EQ(hash(15), 0xa129ca6149be45e5u);
}

// Names a fixed hash puts in one slot of a 1,024-slot table (the standard library's, which the
// header index once used) land all over it under the process's key.
TEST(KeyedHash, SpreadsNamesAFixedHashPilesUp) {
  constexpr std::size_t mask = 1023;
  std::set<std::size_t> slots;
  std::string name(6, 'a');
  for (std::uint64_t i = 0, found = 0; found < 600; ++i) {
    for (std::uint64_t x = i, j = 0; j < 6; ++j, x /= 26) name[j] = static_cast<char>('a' + x % 26);
    if ((std::hash<std::string_view>()(name) & mask) != 0) continue;
    ++found;
    slots.insert(keyed_hash(name) & mask);
  }
  // 600 draws of 1,024 slots leave about 455 distinct.
  EXPECT_GT(slots.size(), 400u);
}

}  // namespace
}  // namespace tovran::proxy

// Build output through the problem matchers of every compiler: fed in any split into chunks, the
// problems reported are the same as when the output is fed whole, lines past the longest matched
// included (lowered here so that inputs reach it).
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tovran-toolchain/problems.hpp"

using namespace tovran::toolchain;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: how many chunk lengths follow (0 to 7), and with its top bit a longest line of 24
  // bytes; then those lengths; then the output.
  const std::size_t count = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::size_t longest = (data[0] & 0x80) ? 24 : Problems::MAX_CARRY;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < count; ++i) lengths.push_back(std::size_t{data[1 + i]} + 1);
  if (lengths.empty()) lengths.push_back(1);
  const std::string_view output(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

  Problems whole(std::nullopt, "/w", longest);
  const auto expected = whole.feed(output);

  Problems pieces(std::nullopt, "/w", longest);
  std::vector<Diagnostic> got;
  std::size_t at = 0;
  for (std::size_t i = 0; at < output.size(); ++i) {
    const std::size_t length = std::min(lengths[i % lengths.size()], output.size() - at);
    auto found = pieces.feed(output.substr(at, length));
    got.insert(got.end(), found.begin(), found.end());
    at += length;
  }
  if (got != expected) std::abort();
  if (expected.size() > Problems::MAX_DIAGNOSTICS) std::abort();
  return 0;
}

// The frame reader over arbitrary bytes: the same messages whatever the read sizes, and never a
// body larger than the bound.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tovran-lsp/framing.hpp"

namespace {

struct Outcome {
  std::vector<std::string> bodies;
  tovran::lsp::FrameReader::Result last;
  bool operator==(const Outcome&) const = default;
};

// With `pauses` the source has nothing to give before every other read, as a non-blocking pipe.
Outcome read_all(const std::string& stream, const std::vector<std::size_t>& splits, bool pauses = false) {
  std::size_t at = 0, turn = 0;
  bool paused = false;
  tovran::lsp::FrameReader reader([&](char* buffer, std::size_t size) -> ssize_t {
    if (pauses && (paused = !paused)) return tovran::lsp::FrameReader::NOTHING_YET;
    std::size_t want = splits.empty() ? size : splits[turn++ % splits.size()];
    const std::size_t n = std::min({size, want, stream.size() - at});
    std::memcpy(buffer, stream.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  });
  Outcome out;
  std::string body;
  for (;;) {
    out.last = reader.next(body);
    if (out.last == tovran::lsp::FrameReader::Result::waiting) continue;
    if (out.last != tovran::lsp::FrameReader::Result::body) return out;
    if (body.size() > tovran::lsp::MAX_BODY) std::abort();
    out.bodies.push_back(body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the read sizes (1 to 16 bytes each), the rest is the stream.
  std::vector<std::size_t> splits;
  std::size_t i = 0;
  for (; i < size && i < 8; ++i) splits.push_back(1 + data[i] % 16);
  const std::string stream(reinterpret_cast<const char*>(data) + i, size - i);
  if (read_all(stream, {}) != read_all(stream, splits)) std::abort();
  if (read_all(stream, {}) != read_all(stream, {1})) std::abort();
  if (read_all(stream, {}) != read_all(stream, splits, true)) std::abort();
  return 0;
}

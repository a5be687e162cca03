// FrameReader must read the same messages however a stream is cut into reads. The first byte
// picks the cut points; the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-proxy/ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t step = (data[0] % 31) + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  using tovran::proxy::ws::FrameReader;
  using tovran::proxy::ws::Read;

  const std::vector<Read> whole = FrameReader().feed(stream);
  FrameReader reader;
  std::vector<Read> pieces;
  // Uneven cuts: step, step+1, step+2, ... bytes.
  std::size_t at = 0, n = step;
  while (at < stream.size()) {
    auto got = reader.feed(stream.substr(at, n));
    pieces.insert(pieces.end(), got.begin(), got.end());
    at += n;
    n = n % 64 + 1;
  }
  if (pieces != whole) std::abort();
  for (const Read& r : whole) {
    if (r.data.size() > tovran::proxy::ws::kept_limit || r.data.size() > r.size) std::abort();
  }
  return 0;
}

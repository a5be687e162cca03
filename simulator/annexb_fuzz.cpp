// Length-prefixed frames on any bytes: the Annex-B form holds exactly the whole units, each led
// by a start code, and never grows by more than the start codes replacing the lengths.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "annexb.hpp"

using namespace tovran::simulator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  append_annex_b(out, in);
  if (out.size() > in.size()) std::abort();  // 4 length bytes become 4 start-code bytes
  // Walking the input again, each whole unit sits in the output at the same place.
  std::size_t at = 0;
  while (in.size() - at >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
    const std::uint64_t n = (std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (at + 4 + n > in.size()) break;
    if (out.compare(at, 4, kStartCode) != 0 || out.compare(at + 4, n, in.substr(at + 4, n)) != 0) std::abort();
    at += 4 + n;
  }
  if (out.size() != at) std::abort();
  return 0;
}

#pragma once

// Compressed bodies made on the spot for tests and benchmarks.

#include <string>
#include <string_view>

#include <zlib.h>

namespace tovran::proxy::test {

// window_bits as zlib takes them: 16 + 15 gzip, 15 zlib-wrapped, -15 raw deflate.
inline std::string deflate_with(std::string_view data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string gzip(std::string_view data) { return deflate_with(data, 16 + MAX_WBITS); }
inline std::string zlib_wrapped(std::string_view data) { return deflate_with(data, MAX_WBITS); }
inline std::string raw_deflate(std::string_view data) { return deflate_with(data, -MAX_WBITS); }

// "Hello from brotli, hello again." as the brotli tool compresses it.
inline const std::string brotli_hello{
    "\x1f\x1e\x00\xf8\x8d\x54\xb5\xbf\x46\x12\x93\xa3\xd3\x2e\x69\x6c\x6f\x52\x91\x41\x66\x49\x30\x20\x42\x09"
    "\xab\x6b\xf6\x59\xb4\x00",
    32};

}  // namespace tovran::proxy::test

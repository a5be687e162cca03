#include "tovran-proxy/body_decode.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "tovran-proxy/ascii.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proxy {
namespace {

// Room for the output, reserved up front from the compressed size: every regrowth copies the
// output into fresh pages. Half the cap at most, so that repeated large decodes can reuse freed
// heap memory instead of mapping new pages each time.
void reserve_for(std::string& out, std::size_t compressed) {
  constexpr std::size_t most = decoded_limit / 2, least = 16u << 10;
  out.reserve(compressed > most / 16 ? most : std::max(compressed * 16, least));
}

// Appends the next piece of output: `produce(where, room)` writes at most `room` bytes and returns
// how many it wrote. The room fills the reservation first, then doubles with the output, never
// past the limit, and is not zero-filled beforehand.
template <class Produce>
void produce_into(std::string& out, Produce&& produce) {
  const std::size_t old = out.size();
  std::size_t room = std::min(std::max<std::size_t>(16u << 10, old), decoded_limit - old);
  if (old < out.capacity()) room = std::min(room, out.capacity() - old);
  out.resize_and_overwrite(old + room, [&](char* data, std::size_t) { return old + produce(data + old, room); });
}

// Inflates with the given zlib window bits. With `members`, bytes after the end of a stream start
// another one (gzip's multi-member form); otherwise they are ignored.
std::optional<std::string> inflate_body(std::string_view in, int window_bits, bool members, bool partial) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return std::nullopt;
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);

  std::size_t fed = 0;
  auto refill = [&] {
    if (z.avail_in != 0 || fed == in.size()) return;
    const std::size_t n = std::min<std::size_t>(in.size() - fed, UINT_MAX);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
    z.avail_in = static_cast<uInt>(n);
    fed += n;
  };
  auto input_left = [&] { return z.avail_in != 0 || fed < in.size(); };

  std::string out;
  reserve_for(out, in.size());
  while (out.size() < decoded_limit) {
    refill();
    int rc = Z_OK;
    produce_into(out, [&](char* where, std::size_t room) {
      z.next_out = reinterpret_cast<Bytef*>(where);
      z.avail_out = static_cast<uInt>(room);
      rc = inflate(&z, Z_NO_FLUSH);
      return room - z.avail_out;
    });
    if (rc == Z_STREAM_END) {
      if (!members || !input_left()) return out;
      // Another member starts with gzip's magic bytes; anything else (servers pad with NUL bytes)
      // ends the body after the last member.
      const std::size_t at = fed - z.avail_in;
      if (in.size() - at < 2 || in[at] != '\x1f' || in[at + 1] != '\x8b') return out;
      if (inflateReset(&z) != Z_OK) return std::nullopt;
      continue;
    }
    if (rc != Z_OK) return partial && rc == Z_BUF_ERROR ? std::optional(out) : std::nullopt;
    if (z.avail_out != 0 && !input_left()) {
      // The body ends inside a stream: a cut body still yields what it holds.
      return partial ? std::optional(out) : std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> brotli_body(std::string_view in, bool partial) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::size_t avail_in = in.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::string out;
  reserve_for(out, in.size());
  while (out.size() < decoded_limit) {
    auto rc = BROTLI_DECODER_RESULT_ERROR;
    produce_into(out, [&](char* where, std::size_t room) {
      auto next_out = reinterpret_cast<std::uint8_t*>(where);
      std::size_t avail_out = room;
      rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      return room - avail_out;
    });
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS: return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole body was given: it is cut short
        return partial ? std::optional(out) : std::nullopt;
      case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

namespace {

std::optional<std::string> decode_body(std::optional<std::string_view> encoding, std::string_view body, bool partial) {
  if (auto hook = before_decode.load(std::memory_order_relaxed)) hook();
  if (!encoding) return std::nullopt;
  const std::string name = ascii_lowered(text::trim(*encoding));
  if (name == "gzip" || name == "x-gzip") return inflate_body(body, 16 + MAX_WBITS, true, partial);
  if (name == "deflate") {
    // Servers send "deflate" both with and without the zlib wrapper.
    if (auto wrapped = inflate_body(body, MAX_WBITS, false, partial)) return wrapped;
    return inflate_body(body, -MAX_WBITS, false, partial);
  }
  if (name == "br") return brotli_body(body, partial);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decode(std::optional<std::string_view> encoding, std::string_view body) {
  return decode_body(encoding, body, false);
}

std::optional<std::string> decode_prefix(std::optional<std::string_view> encoding, std::string_view body) {
  return decode_body(encoding, body, true);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4 + 1);
  // EVP_EncodeBlock takes an int length; whole groups of three keep chunks joinable.
  constexpr std::size_t chunk = 3u << 24;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - at);
    const std::size_t old = out.size();
    out.resize(old + (n + 2) / 3 * 4 + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + old),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    out.resize(old + static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace tovran::proxy

#include "tovran-proxy/body_decode.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "tovran-proxy/ascii.hpp"
#include "tovran-work/text.hpp"

namespace tovran::proxy {
namespace {

// A decoder's output, up to `limit` bytes. It goes into the result itself while the
// result has room (sized from a hint, exact for a gzip body's trailer), then into small pieces,
// joined once at the end into a buffer of the exact size. Growing the result as output arrives
// copies it again at every step and faults in fresh pages each time, several times the cost of the
// decoding itself for large outputs; small pieces come back from the heap without fresh pages.
class Output {
 public:
  Output(std::size_t hint, std::size_t limit) : limit_(limit) {
    const std::size_t room = std::clamp<std::size_t>(hint, 1, std::max<std::size_t>(limit, 1));
    first_.resize_and_overwrite(room, [room](char*, std::size_t) { return room; });
  }

  std::size_t size() const { return total_; }
  bool full() const { return total_ == limit_; }

  // Lets `produce(where, room)` write at most `room` bytes and return how many it wrote.
  template <class Produce>
  void write(Produce&& produce) {
    char* where;
    std::size_t room;
    if (total_ < first_.size()) {
      where = first_.data() + total_;
      room = first_.size() - total_;
    } else {
      if (pieces_.empty() || last_ == piece_size) {
        pieces_.push_back(std::make_unique_for_overwrite<char[]>(piece_size));
        last_ = 0;
      }
      where = pieces_.back().get() + last_;
      room = piece_size - last_;
    }
    room = std::min(room, limit_ - total_);
    const std::size_t n = produce(where, room);
    total_ += n;
    if (total_ > first_.size()) last_ += n;
  }

  std::string take() && {
    if (pieces_.empty()) {
      first_.resize(total_);
      return std::move(first_);
    }
    // The size comes from `total_`, never from the operation's argument: libstdc++ 12 hands it the
    // capacity it grew to, up to twice the size asked for.
    std::string out;
    out.resize_and_overwrite(total_, [&](char* data, std::size_t) {
      char* at = std::copy_n(first_.data(), first_.size(), data);
      for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const std::size_t n = i + 1 < pieces_.size() ? piece_size : last_;
        at = std::copy_n(pieces_[i].get(), n, at);
      }
      return total_;
    });
    return out;
  }

 private:
  // Under the heap's threshold for mapping fresh memory, so freed pieces are handed out again.
  static constexpr std::size_t piece_size = 64u << 10;

  std::size_t limit_;
  std::string first_;
  std::vector<std::unique_ptr<char[]>> pieces_;
  std::size_t last_ = 0;  // bytes in the last piece
  std::size_t total_ = 0;
};

// A first guess at the decoded size when the body does not say: most bodies fit.
constexpr std::size_t default_hint = 64u << 10;

// A gzip body ends with its last member's size modulo 2^32. Believed only within deflate's
// largest ratio, so a cut or padded body does not reserve memory for nothing.
std::size_t gzip_hint(std::string_view in) {
  if (in.size() < 18) return default_hint;
  const auto* tail = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
  const std::size_t size = tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<std::size_t>(tail[3]) << 24;
  return size > 0 && size <= in.size() * 1032 ? size : default_hint;
}

// How a decode ended, past what it returns.
struct Ending {
  bool unfinished = false;       // the body ended inside its stream (given only when `partial`)
  bool short_of_memory = false;  // a Brotli decode needed more memory than its budget
};

// Inflates with the given zlib window bits. With `members`, bytes after the end of a stream start
// another one (gzip's multi-member form); otherwise they are ignored.
std::optional<std::string> inflate_body(std::string_view in, int window_bits, bool members, bool partial,
                                        std::size_t hint, std::size_t limit, Ending& ending) {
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

  Output out(hint, limit);
  while (!out.full()) {
    refill();
    int rc = Z_OK;
    out.write([&](char* where, std::size_t room) {
      z.next_out = reinterpret_cast<Bytef*>(where);
      z.avail_out = static_cast<uInt>(room);
      rc = inflate(&z, Z_NO_FLUSH);
      return room - z.avail_out;
    });
    if (rc == Z_STREAM_END) {
      if (!members || !input_left()) return std::move(out).take();
      // Another member starts with gzip's magic bytes; anything else (servers pad with NUL bytes)
      // ends the body after the last member.
      const std::size_t at = fed - z.avail_in;
      if (in.size() - at < 2 || in[at] != '\x1f' || in[at + 1] != '\x8b') return std::move(out).take();
      if (inflateReset(&z) != Z_OK) return std::nullopt;
      continue;
    }
    // The body ends inside a stream: a cut body still yields what it holds.
    if ((rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_out != 0 && !input_left())) && partial) {
      ending.unfinished = true;
      return std::move(out).take();
    }
    if (rc != Z_OK || (z.avail_out != 0 && !input_left())) return std::nullopt;
  }
  return std::move(out).take();
}

// Brotli's decoder fills a ring buffer as large as the stream's window (up to 16 MiB) before it
// hands out its first byte, so a small body that repeats one run costs a decode that much however
// little of it is asked for. A decode held to a memory budget refuses larger allocations and ends
// there, with nothing of its output.
struct BrotliBudget {
  std::size_t most = 0;  // 0: no budget
  bool refused = false;
};
void* brotli_alloc(void* opaque, std::size_t size) {
  auto* budget = static_cast<BrotliBudget*>(opaque);
  if (budget->most != 0 && size > budget->most) {
    budget->refused = true;
    return nullptr;
  }
  return std::malloc(size);
}
void brotli_free(void*, void* address) { std::free(address); }

std::optional<std::string> brotli_body(std::string_view in, bool partial, std::size_t limit, std::size_t memory,
                                       Ending& ending) {
  BrotliBudget budget{memory};
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(brotli_alloc, brotli_free, &budget), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::size_t avail_in = in.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  Output out(default_hint, limit);
  while (!out.full()) {
    auto rc = BROTLI_DECODER_RESULT_ERROR;
    out.write([&](char* where, std::size_t room) {
      auto next_out = reinterpret_cast<std::uint8_t*>(where);
      std::size_t avail_out = room;
      rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      return room - avail_out;
    });
    if (budget.refused) {
      // Past its budget nothing it gave is trusted: the body shows as cut before its start.
      ending.short_of_memory = true;
      return std::string();
    }
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS: return std::move(out).take();
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole body was given: it is cut short
        if (!partial) return std::nullopt;
        ending.unfinished = true;
        return std::move(out).take();
      case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
    }
  }
  return std::move(out).take();
}

}  // namespace

// Runs as every decode starts, and does nothing. A test program may link a definition of its own
// in its place (this one is weak): the store's tests park a decode there to show that its writers
// never wait for one.
void decode_starting();
[[gnu::weak]] void decode_starting() {}

namespace {

std::optional<std::string> decode_body(std::optional<std::string_view> encoding, std::string_view body, bool partial,
                                       std::size_t limit, Ending& ending, std::size_t memory = 0) {
  decode_starting();
  if (!encoding) return std::nullopt;
  const std::string name = ascii_lowered(text::trim(*encoding));
  if (name == "gzip" || name == "x-gzip") {
    return inflate_body(body, 16 + MAX_WBITS, true, partial, gzip_hint(body), limit, ending);
  }
  if (name == "deflate") {
    // Servers send "deflate" both with and without the zlib wrapper. A whole stream in either
    // form wins over what the start of one gave.
    Ending wrapped_ending;
    auto wrapped = inflate_body(body, MAX_WBITS, false, partial, default_hint, limit, wrapped_ending);
    if (wrapped && !wrapped_ending.unfinished) return wrapped;
    auto raw = inflate_body(body, -MAX_WBITS, false, partial, default_hint, limit, ending);
    if (raw && !ending.unfinished) return raw;
    if (!wrapped) return raw;
    ending = wrapped_ending;
    return wrapped;
  }
  if (name == "br") return brotli_body(body, partial, limit, memory, ending);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decode(std::optional<std::string_view> encoding, std::string_view body) {
  Ending ending;
  return decode_body(encoding, body, false, decoded_limit, ending);
}

std::optional<std::string> decode_prefix(std::optional<std::string_view> encoding, std::string_view body) {
  Ending ending;
  return decode_body(encoding, body, true, decoded_limit, ending);
}

std::size_t decode_bound(std::size_t kept) {
  return std::clamp<std::size_t>(kept * decode_ratio, decode_floor, decoded_limit);
}

std::optional<Decoded> decode_bounded(std::optional<std::string_view> encoding, std::string_view body) {
  const std::size_t bound = decode_bound(body.size());
  // A byte past the bound tells a body cut there from one that ends exactly at it. The decoder's
  // own memory is held to a few times the bound: what an ordinary body's needs come to.
  Ending ending;
  auto out = decode_body(encoding, body, true, bound + 1, ending, 4 * bound + (1u << 20));
  if (!out) return std::nullopt;
  const bool past = out->size() > bound;
  if (past) out->resize(bound);
  // What it decodes to may be kept with its flow, where the store counts what it holds: not the
  // room of a first guess or of the byte past the bound.
  if (out->capacity() - out->size() > out->size() / 8 + 4096) out->shrink_to_fit();
  return Decoded{std::move(*out), ending.short_of_memory || past, ending.unfinished};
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

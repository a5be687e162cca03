#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovran::proxy {

// Decoding stops here so a small compressed body cannot make the store build an unbounded buffer
// while it holds its lock.
inline constexpr std::size_t decoded_limit = 32u << 20;

// Undoes a content encoding ("gzip", "x-gzip", "deflate" or "br", after trimming and ignoring
// ASCII case). Absent for no encoding, any other encoding (lists included) or a body that does not
// decode; a body that decodes to more than `decoded_limit` gives its first `decoded_limit` bytes.
std::optional<std::string> decode(std::optional<std::string_view> encoding, std::string_view body);

// Like `decode`, but a body that ends inside its stream (one cut at the store's limit) gives the
// bytes it decodes to so far.
std::optional<std::string> decode_prefix(std::optional<std::string_view> encoding, std::string_view body);

// What the host reads and searches of a kept body is decoded only so far: a body compressed a
// thousandfold would otherwise cost every look at it what it decodes to (up to `decoded_limit`),
// however little the store keeps of it. Sixteen times the kept bytes pass ordinary compressed text
// whole; at least 64 KiB, so a small body of repetitive text is not cut short.
inline constexpr std::size_t decode_ratio = 16;
inline constexpr std::size_t decode_floor = 64u << 10;
std::size_t decode_bound(std::size_t kept);

struct Decoded {
  std::string bytes;
  bool cut = false;       // the body decodes to more than `bytes`
  bool unfinished = false;  // the body ends inside its stream: `bytes` are what it decodes to so far
  bool operator==(const Decoded&) const = default;
};
// `decode_prefix` up to `decode_bound` of the body's size; `unfinished` tells a body that `decode`
// would refuse for ending inside its stream. One decode serves a search, which reads what a cut
// body holds, and a detail, which shows a body whole or not decoded at all.
std::optional<Decoded> decode_bounded(std::optional<std::string_view> encoding, std::string_view body);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace tovran::proxy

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

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace tovran::proxy

#include <array>

#include "tovran-proxy/base64.hpp"

namespace tovran::proxy {

namespace {

constexpr std::array<signed char, 256> sextets = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}();

}  // namespace

// OpenSSL's decoder takes white space and stray bits, so this one is written out.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    const std::string_view quad = text.substr(at, 4);
    std::size_t pads = 0;
    if (last) {
      if (quad[3] == '=') ++pads;
      if (pads == 1 && quad[2] == '=') ++pads;
    }
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4 - pads; ++i) {
      const signed char v = sextets[static_cast<unsigned char>(quad[i])];
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    bits <<= 6 * pads;
    if (pads == 2 && (bits & 0xffff) != 0) return std::nullopt;
    if (pads == 1 && (bits & 0xff) != 0) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 16));
    if (pads < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

}  // namespace tovran::proxy

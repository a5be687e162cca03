#pragma once

// A hash of bytes that peers cannot aim at: tables keyed by what they send (header names) probe
// from it, so no chosen set of keys piles up in one place.

#include <cstdint>
#include <string_view>

namespace tovran::proxy {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash with `C` rounds per block and `D` to finish, under `key`.
template <int C, int D>
std::uint64_t sip_hash(HashKey key, std::string_view bytes);

// SipHash-1-3 under a key drawn from the system's random source once per process.
std::uint64_t keyed_hash(std::string_view bytes);

}  // namespace tovran::proxy

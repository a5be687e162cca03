#include "tovran-proxy/keyed_hash.hpp"

#include <sys/random.h>

#include <bit>
#include <chrono>
#include <cstring>

namespace tovran::proxy {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

std::uint64_t little_endian(const char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return out;
}

HashKey process_key() {
  HashKey key;
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof bytes) {
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
    return key;
  }
  // No random source (a seccomp filter, say): the clock and where this process was loaded are
  // still unknown to a peer, which is all the key is for.
  key.k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  key.k1 = reinterpret_cast<std::uintptr_t>(&key) ^ reinterpret_cast<std::uintptr_t>(&process_key);
  return key;
}

}  // namespace

template <int C, int D>
std::uint64_t sip_hash(HashKey key, std::string_view bytes) {
  State s{key.k0 ^ 0x736f6d6570736575, key.k1 ^ 0x646f72616e646f6d, key.k0 ^ 0x6c7967656e657261,
          key.k1 ^ 0x7465646279746573};
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) s.absorb(little_endian(bytes.data() + at, 8), C);
  s.absorb(little_endian(bytes.data() + whole, bytes.size() - whole) | (std::uint64_t{bytes.size() & 0xff} << 56), C);
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template std::uint64_t sip_hash<1, 3>(HashKey, std::string_view);
template std::uint64_t sip_hash<2, 4>(HashKey, std::string_view);

std::uint64_t keyed_hash(std::string_view bytes) {
  static const HashKey key = process_key();
  return sip_hash<1, 3>(key, bytes);
}

}  // namespace tovran::proxy

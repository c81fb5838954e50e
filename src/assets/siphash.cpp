/*
 * Computes SipHash with caller-chosen round counts. Both entry points run the message through the
 * same absorbing step, then finish the four-word state with constants of their own.
 */
#include "assets/siphash.hpp"

#include <cstring>

namespace tulor::assets {

namespace {

// b must stay within 1..63, since shifting a 64-bit value by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
};

// Assembled byte by byte, so host byte order and alignment do not matter; n is at most 8.
inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

State absorb(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c, bool wide) {
  State s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
          0x7465646279746573ULL ^ k1};
  if (wide) s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    s.rounds(c);
    s.v0 ^= m;
  }
  // The top byte is the length modulo 256, below it sit the 0..7 left-over bytes: a 10-byte input
  // puts bytes 8 and 9 here, with 10 on top.
  std::uint64_t last = (std::uint64_t(n) << 56) | load_le(p + full, n - full);
  s.v3 ^= last;
  s.rounds(c);
  s.v0 ^= last;
  return s;
}

}  // namespace

std::uint64_t siphash64(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c, int d) {
  State s = absorb(data, k0, k1, c, false);
  s.v2 ^= 0xff;
  s.rounds(d);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

Hash128 siphash128(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c, int d) {
  State s = absorb(data, k0, k1, c, true);
  s.v2 ^= 0xee;
  s.rounds(d);
  Hash128 out;
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // h1 must be taken before this, as the second half continues from the same state.
  s.v1 ^= 0xdd;
  s.rounds(d);
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

}  // namespace tulor::assets

#pragma once
// SipHash with a configurable number of rounds. The asset index uses SipHash-1-3 with 128-bit
// output; the other variants exist so the implementation can be checked against published vectors.
#include <cstdint>
#include <string_view>
#include <utility>

namespace tulor::assets {

struct Hash128 {
  std::uint64_t h1 = 0;  // first half of the output (bytes 0..7, little-endian)
  std::uint64_t h2 = 0;  // second half
};

Hash128 siphash128(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds = 1, int d_rounds = 3);
std::uint64_t siphash64(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds = 1, int d_rounds = 3);

}  // namespace tulor::assets

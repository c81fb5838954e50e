#include "audio/chain.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tulor::audio {
namespace {

// A ramp with a step of 7 between neighbours, so that one-off rounding can't hide a swap.
int expected_at(std::size_t n) { return static_cast<int>((n * 7) % 20000) - 10000; }

// Feeds `blocks` blocks of `block_samples` 16 kHz mono samples (each sample a distinct value) and
// returns the chunks cut on the way plus the rest at the end.
std::vector<Chunk> run_chain(std::size_t block_samples, std::size_t blocks) {
  AudioChain chain(ChainConfig{.rate = 16000, .channels = 1});
  std::vector<Chunk> chunks;
  std::size_t n = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::vector<float> block(block_samples);
    for (auto& v : block) v = static_cast<float>(expected_at(n++)) / 32768.0f;
    auto out = chain.convert(block);
    if (auto c = chain.finish(out)) chunks.push_back(std::move(*c));
  }
  if (auto c = chain.take_rest()) chunks.push_back(std::move(*c));
  return chunks;
}

TEST(AudioChain, ChunksAreExactlyTheChunkSizeWhateverTheBlockSizeAndNothingIsLost) {
  struct Case { std::size_t block_samples, blocks; };
  for (const Case c : {Case{160, 37}, Case{640, 23}, Case{1000, 9}, Case{4000, 5}}) {
    const auto chunks = run_chain(c.block_samples, c.blocks);
    ASSERT_FALSE(chunks.empty());
    std::vector<std::uint8_t> all;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i + 1 < chunks.size()) EXPECT_EQ(chunks[i].pcm.size(), kChunkBytes) << c.block_samples << " chunk " << i;
      all.insert(all.end(), chunks[i].pcm.begin(), chunks[i].pcm.end());
    }
    ASSERT_EQ(all.size(), c.block_samples * c.blocks * 2) << c.block_samples;
    // The samples come out in order: the ramp is intact across every cut.
    for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
      const auto v = static_cast<std::int16_t>(all[i] | (all[i + 1] << 8));
      const int want = expected_at(i / 2);
      ASSERT_LE(std::abs(v - want), 1) << "block " << c.block_samples << " sample " << i / 2 << ": " << v << " vs " << want;
    }
  }
}

}  // namespace
}  // namespace tulor::audio

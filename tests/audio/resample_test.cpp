#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio/resample/resampler.hpp"
#include "log_capture.hpp"

namespace tulor::audio {
namespace {

std::vector<float> ramp(std::size_t n, float start = 1.0f, float step = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

TEST(Resampler, SampleCountsAcrossRatesAndChannels) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames_per_block;
    int blocks;
    std::size_t expected_total;
  } cases[] = {
      {16000, 1, 160, 10, 1600},   {48000, 1, 480, 10, 1600},  {48000, 2, 480, 10, 1600},
      {44100, 1, 512, 20, 3716},   {44100, 2, 441, 100, 16000}, {32000, 1, 320, 7, 1120},
      {8000, 1, 80, 10, 1600},     {96000, 6, 960, 5, 800},     {48000, 2, 37, 1297, 15997},
  };
  for (const auto& c : cases) {
    Resampler r(c.rate, c.channels);
    std::size_t total = 0;
    for (int b = 0; b < c.blocks; ++b) {
      const auto out = r.process(ramp(c.frames_per_block * c.channels, 0.0f, 0.0f));
      total += out.size();
      EXPECT_GE(r.pos(), 0.0f);
      EXPECT_LT(r.pos(), static_cast<float>(c.rate) / 16000.0f);
    }
    EXPECT_EQ(total, c.expected_total) << c.rate << " Hz x" << c.channels << ", blocks of "
                                       << c.frames_per_block;
  }
}

TEST(Resampler, FortyFourOneBlocksAlternateBetween186And185) {
  Resampler r(44100, 1);
  std::size_t total = 0;
  for (int b = 0; b < 20; ++b) {
    const auto n = r.process(ramp(512)).size();
    EXPECT_TRUE(n == 185 || n == 186) << n;
    total += n;
  }
  EXPECT_EQ(total, 3716u);
}

TEST(Resampler, ValuesCarryTheLastSampleAcrossBlocks) {
  // 16 kHz mono: the carried sample, then the block's first 159.
  Resampler r(16000, 1);
  auto out = r.process(ramp(160, 1.0f));
  ASSERT_EQ(out.size(), 160u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[159], 159.0f);
  EXPECT_EQ(r.pos(), 0.0f);
  out = r.process(ramp(160, 1000.0f));
  EXPECT_EQ(out[0], 160.0f);  // last sample of the previous block
  EXPECT_EQ(out[1], 1000.0f);

  // 48 kHz (step 3): 0, mono[2], mono[5], ..., mono[476].
  Resampler r48(48000, 1);
  const auto in = ramp(480, 0.0f);
  out = r48.process(in);
  ASSERT_EQ(out.size(), 160u);
  EXPECT_EQ(out[0], 0.0f);
  for (std::size_t k = 1; k < 160; ++k) ASSERT_EQ(out[k], in[3 * k - 1]) << k;
  EXPECT_EQ(r48.pos(), 0.0f);
  EXPECT_EQ(r48.last_sample(), 479.0f);

  // Interpolation between stream elements: 44.1 kHz position 2.75625 lies between mono[1], mono[2].
  Resampler r44(44100, 1);
  out = r44.process(ramp(8, 0.0f, 1.0f));
  ASSERT_GE(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[1], 1.0f + 0.75625f);
}

TEST(Resampler, MonoMixPartialFramesAndShortBlocks) {
  Resampler r(16000, 2);
  auto out = r.process(std::vector<float>{0.2f, 0.4f, 0.6f, 0.8f, 0.5f});  // odd trailing sample
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[1], 0.3f);
  EXPECT_FLOAT_EQ(r.last_sample(), 0.7f);
  // Shorter than one frame: nothing, state unchanged.
  EXPECT_TRUE(r.process(std::vector<float>{0.9f}).empty());
  EXPECT_FLOAT_EQ(r.last_sample(), 0.7f);
  EXPECT_EQ(r.pos(), 0.0f);
  EXPECT_TRUE(r.process({}).empty());

  Resampler zero_ch(16000, 0);
  EXPECT_EQ(zero_ch.channels(), 1);
}

TEST(Resampler, RateZeroBehavesLike16kAfterOneWarning) {
  testaudio::LogCapture logs;
  Resampler zero(0, 1), normal(16000, 1);
  EXPECT_EQ(zero.input_rate(), 16000u);
  const auto block = ramp(333, 0.5f, 0.25f);
  EXPECT_EQ(zero.process(block), normal.process(block));
  EXPECT_EQ(zero.process(block), normal.process(block));
  auto w = logs.with_message("resampler: input_rate=0 — fallback на TARGET_SAMPLE_RATE");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, log::Level::Warn);
  EXPECT_EQ(w[0].target, "tulor_assistant_lib::audio::resample");
}

TEST(Pcm16, ConversionEdges) {
  struct Case {
    float x;
    std::int16_t v;
  } cases[] = {{1.0f, 32767},       {-1.0f, -32767},    {-1.5f, -32768},        {1.5f, 32767},
               {0.99999f, 32766},   {0.5f, 16383},      {-0.5f, -16383},        {0.0f, 0},
               {-0.0f, 0},          {1e-6f, 0},         {-3.0e-5f, 0},          {std::nanf(""), 0},
               {INFINITY, 32767},   {-INFINITY, -32768}};
  for (const auto& c : cases) {
    const auto bytes = f32_to_pcm16le(std::vector<float>{c.x});
    ASSERT_EQ(bytes.size(), 2u);
    const auto v = static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8));
    EXPECT_EQ(v, c.v) << c.x;
  }
  EXPECT_EQ(f32_to_pcm16le(std::vector<float>{1.0f, -1.0f}),
            (std::vector<std::uint8_t>{0xFF, 0x7F, 0x01, 0x80}));
  EXPECT_TRUE(f32_to_pcm16le({}).empty());

  auto buf = new_pcm_buffer();
  EXPECT_TRUE(buf.empty());
  EXPECT_GE(buf.capacity(), 6400u);
  append_pcm16le(buf, std::vector<float>{0.5f});
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0xFF, 0x3F}));
}

}  // namespace
}  // namespace tulor::audio

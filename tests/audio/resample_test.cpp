/*
 * Feeds synthetic blocks through the resampler, which turns interleaved input of any tested rate
 * and channel count into 16 kHz mono, and checks sample counts, tone levels and odd input. The
 * stream tests push many blocks through one instance, because filter state carries over from block
 * to block. The last test covers the separate step from float samples to little-endian 16-bit
 * bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio/resampler.hpp"
#include "log_capture.hpp"
#include "core/log_texts.hpp"

namespace tulor::audio {
namespace {

std::vector<float> ramp(std::size_t n, float start = 1.0f, float step = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

// Output counts follow the rate ratio exactly (the filter's delay is leading silence, not samples
// held back), so whole 10 ms blocks give whole 10 ms blocks.
TEST(Resampler, SampleCountsAcrossRatesAndChannels) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames_per_block;
    int blocks;
    // Total input frames times 16000 / rate, rounded down: 20 blocks of 512 at 44.1 kHz are 10240
    // frames, so 3715.19 becomes 3715.
    std::size_t expected_total;
  } cases[] = {
      {16000, 1, 160, 10, 1600},   {48000, 1, 480, 10, 1600},  {48000, 2, 480, 10, 1600},
      {44100, 1, 512, 20, 3715},   {44100, 2, 441, 100, 16000}, {32000, 1, 320, 7, 1120},
      {8000, 1, 80, 10, 1600},     {96000, 6, 960, 5, 800},     {48000, 2, 37, 1297, 15996},
  };
  for (const auto& c : cases) {
    Resampler r(c.rate, c.channels);
    std::size_t total = 0;
    // A start and step of zero make silence, since only the count matters here. The length is
    // frames times channels because the samples are interleaved.
    for (int b = 0; b < c.blocks; ++b) total += r.process(ramp(c.frames_per_block * c.channels, 0.0f, 0.0f)).size();
    EXPECT_NEAR(double(total), double(c.expected_total), 1.0)
        << c.rate << " Hz x" << c.channels << ", blocks of " << c.frames_per_block;
    if (c.rate == 16000) EXPECT_EQ(r.latency(), 0u);
    else EXPECT_GT(r.latency(), 0u);
  }
}

// Correlates with a cosine and a sine, so the tone's phase does not matter, and scales the result
// to amplitude: a 0.5 sine reads about -6 dB. The 1e-12 keeps the logarithm finite on silence.
// `from` must lie below the size, or the division is 0/0.
double tone_level_db(const std::vector<float>& x, double freq, std::size_t from) {
  double re = 0, im = 0, n = 0;
  for (std::size_t i = from; i < x.size(); ++i, ++n) {
    re += x[i] * std::cos(2 * M_PI * freq * double(i) / 16000.0);
    im += x[i] * std::sin(2 * M_PI * freq * double(i) / 16000.0);
  }
  return 20 * std::log10(2 * std::sqrt(re * re + im * im) / n + 1e-12);
}

// A tone in the pass band keeps its level; one above 8 kHz is filtered away, not folded down
// (linear interpolation folded 12 kHz to 4 kHz at about -10 dB).
TEST(Resampler, PassBandKeptAndAliasesRemoved) {
  struct Case {
    std::uint32_t rate;
    double freq, alias;  // alias: where an unfiltered tone would land at 16 kHz
    bool pass;
  } cases[] = {{48000, 1000, 1000, true}, {48000, 3000, 3000, true}, {44100, 1000, 1000, true},
               {48000, 12000, 4000, false}, {48000, 15000, 1000, false}, {44100, 11025, 4975, false}};
  for (const auto& c : cases) {
    Resampler r(c.rate, 2);
    std::vector<float> out;
    for (int b = 0; b < 100; ++b) {
      std::vector<float> block(c.rate / 100 * 2);
      for (std::size_t i = 0; i < block.size() / 2; ++i) {
        // Time runs on across blocks. Restarting it would break the phase at block edges: 11025 Hz
        // makes 110.25 cycles in 10 ms.
        const double t = double(b * (c.rate / 100) + i) / c.rate;
        // Equal channels, so the mono mix keeps the amplitude of 0.5.
        block[2 * i] = block[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * c.freq * t));
      }
      auto y = r.process(block);
      out.insert(out.end(), y.begin(), y.end());
    }
    // Skips the first 100 ms of output, where the filter's leading silence and onset would distort
    // the level.
    const double level = tone_level_db(out, c.alias, 1600);
    if (c.pass) EXPECT_NEAR(level, 20 * std::log10(0.5), 0.5) << c.rate << " " << c.freq;
    else EXPECT_LT(level, -60.0) << c.rate << " " << c.freq;
  }
}

// At 16 kHz the output is just each frame's channel average, (0.2 + 0.4) / 2 = 0.3. The unpaired
// 0.5 is dropped, not kept: otherwise the later lone 0.9 would complete a frame.
TEST(Resampler, MonoMixPartialFramesAndShortBlocks) {
  Resampler r(16000, 2);
  auto out = r.process(std::vector<float>{0.2f, 0.4f, 0.6f, 0.8f, 0.5f});  // odd trailing sample
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.3f);
  EXPECT_FLOAT_EQ(out[1], 0.7f);
  // Shorter than one frame: nothing.
  EXPECT_TRUE(r.process(std::vector<float>{0.9f}).empty());
  EXPECT_TRUE(r.process({}).empty());

  Resampler zero_ch(16000, 0);
  EXPECT_EQ(zero_ch.channels(), 1);
}

TEST(Resampler, RateZeroBehavesLike16kAfterOneWarning) {
  testaudio::LogCapture logs;
  // Built after the log capture, so a warning raised during construction is recorded too.
  Resampler zero(0, 1), normal(16000, 1);
  EXPECT_EQ(zero.input_rate(), 16000u);
  const auto block = ramp(333, 0.5f, 0.25f);
  EXPECT_EQ(zero.process(block), normal.process(block));
  // A second block compares the state carried over and shows that further processing adds no
  // warning.
  EXPECT_EQ(zero.process(block), normal.process(block));
  auto w = logs.with_message(log::texts::kResamplerZeroRate);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, log::Level::Warn);
  EXPECT_EQ(w[0].target, "tulor_assistant_lib::audio::resample");
}

// The expected values follow from scaling by 32767, cutting toward zero and clamping to the 16-bit
// range: 0.5 gives 16383.5, so 16383, while -1.5 clamps to -32768. That value is reached only by
// clamping, as -1.0 gives -32767. NaN becomes 0.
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
    // Low byte first; the cast restores the sign, so 0x01, 0x80 reads 0x8001, which is -32767.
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

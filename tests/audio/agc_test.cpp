#include <gtest/gtest.h>

#include <cmath>

#include "audio/agc.hpp"

namespace tulor::audio {
namespace {

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

TEST(Agc, GainSteps) {
  // A constant block's RMS is its value.
  struct Case {
    float rms;
    bool speech;
    float gain_before;
    float gain_after;
  } cases[] = {
      {0.05f, true, 1.0f, 1.15f},     // desired 2.0, rising at 0.15
      {0.5f, true, 1.0f, 0.85f},      // desired 0.2 clamped to 0.5, falling at 0.3
      {0.003f, true, 1.0f, 1.0f},     // below the gate
      {0.0f, true, 1.0f, 1.0f},       // zeros
      {0.05f, false, 1.0f, 1.0f},     // no speech
      {0.001f * 4, true, 1.0f, 1.0f + (8.0f - 1.0f) * 0.15f},  // desired 25 clamped to 8
      {0.1f, true, 2.0f, 2.0f + (1.0f - 2.0f) * 0.3f},         // desired 1 below the gain: falls
      {0.05f, true, 2.0f, 2.0f},      // desired == gain: "stays" uses the fall rate, no move
  };
  for (const auto& c : cases) {
    Agc agc(true);
    agc.gain = c.gain_before;
    auto block = constant(160, c.rms);
    agc.process(block, c.speech);
    EXPECT_NEAR(agc.gain, c.gain_after, 1e-5f) << "rms " << c.rms << " speech " << c.speech;
    EXPECT_NEAR(agc.level, 0.1f * c.rms, 1e-6f);
  }
}

TEST(Agc, GainConvergesAndStaysInRange) {
  Agc agc(true);
  for (int i = 0; i < 200; ++i) {
    auto block = constant(160, 0.02f);
    agc.process(block, true);
    ASSERT_GE(agc.gain, 0.5f);
    ASSERT_LE(agc.gain, 8.0f);
  }
  EXPECT_NEAR(agc.gain, 5.0f, 1e-3f);  // 0.1 / 0.02
  const float g = agc.gain;
  auto silence = constant(160, 0.0f);
  for (int i = 0; i < 50; ++i) agc.process(silence, false);
  EXPECT_EQ(agc.gain, g);  // frozen through silence
  EXPECT_LT(agc.level, 0.02f * 0.01f);
}

TEST(Agc, SoftLimiter) {
  Agc agc(true);  // speech false: gain stays 1.0, limiter still applies
  std::vector<float> x = {0.5f, 0.873f, -0.873f, 0.9f, 1.0f, -1.0f, 2.0f, -2.0f, 100.0f};
  agc.process(x, false);
  EXPECT_EQ(agc.gain, 1.0f);
  EXPECT_EQ(x[0], 0.5f);
  EXPECT_FLOAT_EQ(x[1], 0.873f);
  EXPECT_FLOAT_EQ(x[2], -0.873f);
  EXPECT_NEAR(x[3], 0.8993f, 1e-4f);
  EXPECT_NEAR(x[4], 0.9568f, 1e-4f);
  EXPECT_NEAR(x[5], -0.9568f, 1e-4f);
  EXPECT_NEAR(x[6], 0.97f, 1e-4f);
  EXPECT_NEAR(x[7], -0.97f, 1e-4f);
  for (float y : x) EXPECT_LT(std::fabs(y), 0.97f + 1e-6f);
  EXPECT_GT(agc.level, 0.0f);

  // Continuity just above the knee.
  std::vector<float> k = {0.873001f};
  agc.process(k, false);
  EXPECT_NEAR(k[0], 0.873001f, 1e-5f);
}

TEST(Agc, DisabledOrEmptyChangesNothing) {
  Agc off(false);
  std::vector<float> x = {0.05f, 1.5f, -2.0f, std::nanf("")};
  const auto before = x;
  off.process(x, true);
  ASSERT_EQ(x.size(), before.size());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(x[i], before[i]);
  EXPECT_TRUE(std::isnan(x[3]));
  EXPECT_EQ(off.gain, 1.0f);
  EXPECT_EQ(off.level, 0.0f);

  Agc on(true);
  std::vector<float> empty;
  on.process(empty, true);
  EXPECT_EQ(on.gain, 1.0f);
  EXPECT_EQ(on.level, 0.0f);
}

}  // namespace
}  // namespace tulor::audio

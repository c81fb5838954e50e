/*
 * Converts interleaved float blocks to mono at TARGET_SAMPLE_RATE by linear interpolation, and
 * packs floats into 16-bit little-endian bytes. `process` averages the channels, then moves a
 * fractional read position through the block. That position and the last mono sample carry over,
 * so an instance serves one stream, fed in order.
 */
#include "audio/resample/resampler.hpp"

#include <cmath>

#include "core/log.hpp"

namespace tulor::audio {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::audio::resample";

std::int16_t to_pcm16(float x) {
  float v = x * 32767.0f;
  // NaN fails both range comparisons below, and casting it to an integer would be undefined.
  if (std::isnan(v)) return 0;
  if (v < -32768.0f) v = -32768.0f;
  if (v > 32767.0f) v = 32767.0f;
  return static_cast<std::int16_t>(v);  // truncation toward zero
}
}  // namespace

Resampler::Resampler(std::uint32_t input_rate, std::uint16_t channels)
    : input_rate_(input_rate), channels_(channels == 0 ? 1 : channels) {
  if (input_rate_ == 0) {
    log::warn(kTarget, "resampler: input_rate=0 — fallback на TARGET_SAMPLE_RATE");
    input_rate_ = TARGET_SAMPLE_RATE;
  }
}

std::vector<float> Resampler::process(std::span<const float> block) {
  std::vector<float> out;
  if (block.empty()) return out;

  const std::size_t c = channels_;
  const std::size_t n = block.size() / c;
  mono_.resize(n);
  if (c == 1) {
    for (std::size_t i = 0; i < n; ++i) mono_[i] = block[i];
  } else {
    const float inv = static_cast<float>(c);
    for (std::size_t i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < c; ++k) sum += block[i * c + k];
      mono_[i] = sum / inv;
    }
  }

  const float step = static_cast<float>(input_rate_) / static_cast<float>(TARGET_SAMPLE_RATE);
  out.reserve(static_cast<std::size_t>(std::floor(static_cast<float>(n) / step)) + 4);

  const float nf = static_cast<float>(n);
  while (pos_ < nf) {
    const float fl = std::floor(pos_);
    const std::size_t i = static_cast<std::size_t>(fl);
    // Index 0 has its left neighbour in the previous block, hence `last_sample_`.
    const float a = i < 1 ? last_sample_ : mono_[i - 1];
    const float b = mono_[i];
    out.push_back(a + (pos_ - fl) * (b - a));
    pos_ += step;
  }
  if (n > 0) last_sample_ = mono_[n - 1];
  // Rebases the position onto the next block: with a step of 3 and 4 samples, outputs fall at 0
  // and 3, and 6 - 4 = 2 is where the next block starts.
  pos_ -= nf;
  return out;
}

std::vector<std::uint8_t> f32_to_pcm16le(std::span<const float> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 2);
  append_pcm16le(out, samples);
  return out;
}

void append_pcm16le(std::vector<std::uint8_t>& out, std::span<const float> samples) {
  std::size_t at = out.size();
  out.resize(at + samples.size() * 2);
  for (float x : samples) {
    // Unsigned, so the shift below brings in no sign bits: -1.0 gives -32767, or 0x8001, stored as
    // 01 80.
    const auto v = static_cast<std::uint16_t>(to_pcm16(x));
    out[at++] = static_cast<std::uint8_t>(v & 0xFF);
    out[at++] = static_cast<std::uint8_t>(v >> 8);
  }
}

std::vector<std::uint8_t> new_pcm_buffer() {
  std::vector<std::uint8_t> buf;
  buf.reserve(kPcmBufferCapacity);
  return buf;
}

}  // namespace tulor::audio

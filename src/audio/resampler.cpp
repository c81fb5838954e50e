#include "audio/resampler.hpp"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/log_texts.hpp"

namespace tulor::audio {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::audio::resample";

std::int16_t to_pcm16(float x) {
  float v = x * 32767.0f;
  if (std::isnan(v)) return 0;
  if (v < -32768.0f) v = -32768.0f;
  if (v > 32767.0f) v = 32767.0f;
  return static_cast<std::int16_t>(v);  // truncation toward zero
}
}  // namespace

void Resampler::SpeexDeleter::operator()(void* st) const {
  speex_resampler_destroy(static_cast<SpeexResamplerState*>(st));
}

Resampler::Resampler(std::uint32_t input_rate, std::uint16_t channels)
    : input_rate_(input_rate), channels_(channels == 0 ? 1 : channels) {
  if (input_rate_ == 0) {
    log::warn(kTarget, log::texts::kResamplerZeroRate);
    input_rate_ = TARGET_SAMPLE_RATE;
  }
  if (input_rate_ != TARGET_SAMPLE_RATE) {
    int err = 0;
    // Quality 5 ("desktop"): about 90 dB of stop band for 48 kHz -> 16 kHz, a few us per 10 ms.
    auto* st = speex_resampler_init(1, input_rate_, TARGET_SAMPLE_RATE, 5, &err);
    if (st && err == RESAMPLER_ERR_SUCCESS) {
      // The filter's delay stays as leading silence, so every block gives its full share of
      // samples (480 in, 160 out) and downstream chunks keep their exact sizes.
      st_.reset(st);
    } else {
      log::error(kTarget, "resampler: speex_resampler_init failed",
                 {{"rate", input_rate_}, {"error", std::string(speex_resampler_strerror(err))}});
      if (st) speex_resampler_destroy(st);
    }
  }
}

std::size_t Resampler::latency() const {
  return st_ ? static_cast<std::size_t>(speex_resampler_get_output_latency(static_cast<SpeexResamplerState*>(st_.get())))
             : 0;
}

std::vector<float> Resampler::process(std::span<const float> block) {
  std::vector<float> out;
  process_into(block, out);
  return out;
}

void Resampler::process_into(std::span<const float> block, std::vector<float>& out) {
  out.clear();
  const std::size_t c = channels_;
  const std::size_t n = block.size() / c;
  if (n == 0) return;
  // Without a filter (16 kHz in) the mono mix is the output; otherwise it is the filter's input.
  std::vector<float>& mono = st_ ? mono_ : out;
  mono.resize(n);
  if (c == 1) {
    std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n), mono.begin());
  } else {
    const float inv = static_cast<float>(c);
    for (std::size_t i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < c; ++k) sum += block[i * c + k];
      mono[i] = sum / inv;
    }
  }
  if (!st_) {
    if (input_rate_ != TARGET_SAMPLE_RATE) out.clear();  // the resampler could not be built (logged): nothing at a wrong rate
    return;
  }
  out.resize(n * TARGET_SAMPLE_RATE / input_rate_ + 8);
  auto* st = static_cast<SpeexResamplerState*>(st_.get());
  std::size_t done_in = 0, done_out = 0;
  while (done_in < n) {
    auto in_len = static_cast<spx_uint32_t>(n - done_in);
    auto out_len = static_cast<spx_uint32_t>(out.size() - done_out);
    if (out_len == 0) out.resize(out.size() + 64), out_len = 64;
    speex_resampler_process_float(st, 0, mono_.data() + done_in, &in_len, out.data() + done_out, &out_len);
    if (in_len == 0 && out_len == 0) break;
    done_in += in_len;
    done_out += out_len;
  }
  out.resize(done_out);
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

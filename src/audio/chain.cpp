#include "audio/chain.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace tulor::audio {

AudioChain::AudioChain(ChainConfig cfg)
    : resampler_(cfg.rate, cfg.channels),
      aec_(std::move(cfg.aec)),
      role_(aec_ ? cfg.role : EchoRole::None),
      vad_(std::move(cfg.vad)),
      agc_(cfg.agc) {}

std::span<float> AudioChain::convert(std::span<const float> block,
                                     std::optional<std::chrono::steady_clock::time_point> captured) {
  resampler_.process_into(block, resampled_);
  if (resampled_.empty()) return {};
  switch (role_) {
    case EchoRole::Near:
      cleaned_ = aec_->process_capture(resampled_, captured);
      return cleaned_;
    case EchoRole::Far:
      aec_->feed_render(resampled_, captured);
      return resampled_;
    case EchoRole::None:
      break;
  }
  return resampled_;
}

std::optional<Chunk> AudioChain::finish(std::span<float> samples) {
  if (samples.empty()) return std::nullopt;
  if (vad_) vad_->process(samples);
  for (float v : samples) peak_ = std::max(peak_, std::fabs(v));
  // The canceller's noise suppression already sets the microphone's level.
  if (role_ != EchoRole::Near) agc_.process(samples, in_speech());
  append_pcm16le(pcm_, samples);
  if (pcm_.size() < kChunkBytes) return std::nullopt;
  return cut();
}

void AudioChain::append_unprocessed(std::span<const float> samples) {
  for (float v : samples) peak_ = std::max(peak_, std::fabs(v));
  append_pcm16le(pcm_, samples);
}

std::optional<Chunk> AudioChain::take_rest() {
  if (pcm_.empty()) return std::nullopt;
  return cut(/*whole=*/true);
}

Chunk AudioChain::cut(bool whole) {
  Chunk c;
  c.pcm = std::move(pcm_);
  c.peak = peak_;
  if (vad_) c.speech = vad_->in_speech;
  pcm_ = new_pcm_buffer();
  peak_ = 0.0f;
  // Blocks need not divide the chunk size (a capture stream may hand on several fragments at once):
  // a full chunk is exactly kChunkBytes, and what lies beyond it starts the next one.
  if (!whole && c.pcm.size() > kChunkBytes) {
    const auto rest = std::span<const std::uint8_t>(c.pcm).subspan(kChunkBytes);
    pcm_.insert(pcm_.end(), rest.begin(), rest.end());
    c.pcm.resize(kChunkBytes);
    for (std::size_t i = 0; i + 1 < pcm_.size(); i += 2) {
      const auto v = static_cast<std::int16_t>(pcm_[i] | (pcm_[i + 1] << 8));
      peak_ = std::max(peak_, std::fabs(static_cast<float>(v) / 32768.0f));
    }
  }
  return c;
}

}  // namespace tulor::audio

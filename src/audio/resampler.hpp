#pragma once
// Every audio path ends in 16 kHz mono 16-bit little-endian PCM. The streaming resampler mixes a
// source's interleaved channels to mono and converts its rate to 16 kHz with speexdsp's real-time
// resampler (a windowed-sinc filter that low-passes before decimating: linear interpolation let
// aliases through that cost the echo canceller about 5 dB). Its state carries across blocks, so
// blocks form one stream; 16 kHz input passes through untouched.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tulor::audio {

inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;
/// Room of a fresh PCM accumulation buffer: two 100 ms chunks.
inline constexpr std::size_t kPcmBufferCapacity = 6400;

class Resampler {
 public:
  /// An input rate of 0 is warned about once and treated as 16000; 0 channels count as 1.
  Resampler(std::uint32_t input_rate, std::uint16_t channels);
  static Resampler make(std::uint32_t input_rate, std::uint16_t channels) {
    return Resampler(input_rate, channels);
  }

  /// Interleaved float samples at the input rate in, 16 kHz mono out. A trailing partial frame is
  /// ignored; a block shorter than one frame yields nothing and changes nothing.
  std::vector<float> process(std::span<const float> block);
  /// The same into `out` (replacing its contents), which keeps its room from block to block.
  void process_into(std::span<const float> block, std::vector<float>& out);

  std::uint32_t input_rate() const { return input_rate_; }
  std::uint16_t channels() const { return channels_; }
  /// The filter's delay in output samples (16 kHz): the stream starts with that much silence.
  std::size_t latency() const;

 private:
  struct SpeexDeleter {
    void operator()(void* st) const;
  };
  std::uint32_t input_rate_;
  std::uint16_t channels_;
  std::unique_ptr<void, SpeexDeleter> st_;  // none at 16 kHz
  std::vector<float> mono_;  // reused between blocks
};

/// Two bytes per sample: x * 32767, clamped to the 16-bit range (NaN gives 0), truncated toward
/// zero, low byte first.
std::vector<std::uint8_t> f32_to_pcm16le(std::span<const float> samples);
/// Appends the conversion to `out` (the pipeline's chunk buffer) without a temporary.
void append_pcm16le(std::vector<std::uint8_t>& out, std::span<const float> samples);

/// An empty byte buffer with room for two 100 ms chunks.
std::vector<std::uint8_t> new_pcm_buffer();

}  // namespace tulor::audio

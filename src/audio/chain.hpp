#pragma once
// One channel's signal chain, the same for the capture pipelines, question dictation and the
// benchmarks: source blocks -> 16 kHz mono (Resampler) -> the echo stage (the microphone is cleaned
// against the system sound; the system sound is the canceller's far end and passes unchanged) ->
// voice activity -> gain -> 16-bit PCM, cut into chunks of exactly kChunkBytes.
//
// The two halves are separate calls because the pipeline decides between them: a muted system
// sound still feeds the canceller's far end, a paused or muted channel sends nothing on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/agc.hpp"
#include "audio/echo_canceller.hpp"
#include "audio/resampler.hpp"
#include "audio/vad.hpp"

namespace tulor::audio {

/// 100 ms of 16 kHz 16-bit mono: a chunk is cut once this much PCM has gathered.
inline constexpr std::size_t kChunkBytes = 3200;

/// The channel's part in echo cancellation.
enum class EchoRole {
  None,     // no canceller
  Near,     // the microphone: cleaned by the canceller (and then not levelled)
  Far,      // the system sound: fed to the canceller as what the speakers play
};

/// A cut chunk: kChunkBytes of PCM (the last one of a stream may be shorter).
struct Chunk {
  std::vector<std::uint8_t> pcm;
  float peak = 0.0f;            // the highest |sample| that went into it (after the echo stage)
  std::optional<bool> speech;   // the detector's state at the cut; none without a detector
};

struct ChainConfig {
  std::uint32_t rate = 0;  // the source's
  std::uint16_t channels = 0;
  std::shared_ptr<EchoCanceller> aec;  // with role Near or Far
  EchoRole role = EchoRole::None;
  std::optional<Vad> vad;
  bool agc = false;
};

class AudioChain {
 public:
  explicit AudioChain(ChainConfig cfg);

  /// Resamples a source block and runs the echo stage. The returned samples (valid until the next
  /// call) are the ones to pass to `finish`; the microphone's may be more or fewer than came in
  /// (the canceller holds it until the matching system sound is there). Empty: nothing to finish.
  std::span<float> convert(std::span<const float> block,
                           std::optional<std::chrono::steady_clock::time_point> captured = {});

  /// Voice activity, the chunk's peak, gain (not on a cleaned microphone), PCM. Returns a chunk
  /// once kChunkBytes have gathered. `samples` are levelled in place.
  std::optional<Chunk> finish(std::span<float> samples);

  /// Adds samples to the current chunk as they are (peak counted; no detector, no gain): the
  /// microphone the canceller still held at the end.
  void append_unprocessed(std::span<const float> samples);

  /// The partial chunk, if any (the end of a stream), with the same labels as a full one.
  std::optional<Chunk> take_rest();

  const Vad* vad() const { return vad_ ? &*vad_ : nullptr; }
  Vad* vad() { return vad_ ? &*vad_ : nullptr; }
  const Agc& agc() const { return agc_; }
  const Resampler& resampler() const { return resampler_; }
  EchoRole role() const { return role_; }
  bool in_speech() const { return vad_ && vad_->in_speech; }

 private:
  /// A full chunk (exactly kChunkBytes, the rest kept for the next) or, with `whole`, all there is.
  Chunk cut(bool whole = false);

  Resampler resampler_;
  std::shared_ptr<EchoCanceller> aec_;
  EchoRole role_;
  std::optional<Vad> vad_;
  Agc agc_;
  std::vector<float> resampled_;  // reused from block to block
  std::vector<float> cleaned_;
  std::vector<std::uint8_t> pcm_ = new_pcm_buffer();
  float peak_ = 0.0f;
};

}  // namespace tulor::audio

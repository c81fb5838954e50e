#pragma once
// Automatic gain control of one capture channel: while speech is reported, the gain moves toward
// the value that brings a block's RMS to a fixed target (up slowly, down twice as fast); every
// enabled block is then scaled and passed through a soft limiter below a ceiling. All arithmetic
// is 32-bit float.
#include <span>

namespace tulor::audio {

class Agc {
 public:
  explicit Agc(bool enabled) : enabled(enabled) {}
  static Agc make(bool enabled) { return Agc(enabled); }

  /// Levels `samples` in place. `speech` is the detector's current speech state (false without
  /// a model): the gain only moves during speech above the gate, the limiter always applies.
  void process(std::span<float> samples, bool speech);

  // Only these two change after creation.
  float gain = 1.0f;
  float level = 0.0f;
  static constexpr float target_rms = 0.1f;
  static constexpr float max_gain = 8.0f;
  static constexpr float min_gain = 0.5f;
  static constexpr float rise_rate = 0.15f;
  static constexpr float fall_rate = 0.3f;
  static constexpr float speech_gate_rms = 0.0032f;
  static constexpr float ceiling = 0.97f;
  static constexpr float level_smoothing = 0.9f;
  bool enabled;
};

}  // namespace tulor::audio

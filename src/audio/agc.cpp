/*
 * Measures a block's RMS, steers the gain from it during speech, then scales and soft-limits the
 * samples.
 */
#include "audio/agc.hpp"

#include <algorithm>
#include <cmath>

namespace tulor::audio {

void Agc::process(std::span<float> samples, bool speech) {
  if (samples.empty() || !enabled) return;

  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  const float rms = std::sqrt(sum / static_cast<float>(samples.size()));

  level = level_smoothing * level + (1.0f - level_smoothing) * rms;

  if (speech && rms > speech_gate_rms) {
    // An RMS of 0.05 asks for gain 2; from 1 this block moves it to 1.15.
    float desired = target_rms / std::max(rms, 1e-6f);
    desired = std::clamp(desired, min_gain, max_gain);
    const float rate = desired > gain ? rise_rate : fall_rate;
    gain = gain + (desired - gain) * rate;
  }

  // Linear up to 0.873, then tanh bends toward 0.97: 1.0 becomes about 0.957.
  const float knee = ceiling * 0.9f;
  const float range = ceiling - knee;
  for (float& x : samples) {
    float y = x * gain;
    const float mag = std::fabs(y);
    if (mag > knee) y = std::copysign(knee + range * std::tanh((mag - knee) / range), y);
    x = y;
  }
}

}  // namespace tulor::audio

#pragma once
// The sound check and the test chime: a level meter over the microphone or the system sound that
// streams "audio-test-level" every 120 ms for at most 30 s, and a looping six-note melody played on
// the thread "test-chime" for at most 30 s. Both are refused while a meeting is being captured.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/services.hpp"
#include "audio/loopback_capture.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "app/app_state.hpp"
#include "cmd/commands.hpp"

namespace tulor::audio_test {

/// Level of a held RMS: 0 at -60 dBFS or below, 1 at -6 dBFS or above, linear in dB between.
float level_of(float hold);
/// A 32-bit float as JSON with its shortest decimal digits; null when not finite.
OJson float_json(float v);
void emit_audio_test_level(const app::AppState& state, const std::string& kind, float level, bool done);

/// Stops the running sound check and the chime; the caller holds the sound check's lock.
void stop_audio_tests(app::SoundCheckFields& f);

/// How long the sound check and the chime run and how often the level is sent: the product's defaults
/// unless the composition root's Services (or a test) say otherwise.
struct Timing {
  std::chrono::milliseconds meter_tick{120};
  std::chrono::milliseconds meter_limit{30'000};
  std::chrono::milliseconds chime_limit{30'000};
  audio::LoopbackTiming loopback;
};

/// Both run on `sys` (required).
awaitable<void> start_audio_level_test(app::AppStatePtr state, std::shared_ptr<platform::audio::AudioSystem> sys,
                                       std::string kind, std::optional<std::string> device, Timing timing = {});
void stop_audio_level_test(const app::AppStatePtr& state);
awaitable<void> play_test_chime(app::AppStatePtr state, std::shared_ptr<platform::audio::AudioSystem> sys,
                                std::optional<std::string> device, Timing timing = {});

/// The chime's sample generator (one per stream).
class ChimeRenderer {
 public:
  static constexpr float kNotes[6] = {523.25f, 659.25f, 783.99f, 880.0f, 783.99f, 659.25f};
  ChimeRenderer(std::uint32_t rate, std::uint16_t channels) : rate_(static_cast<float>(rate)), channels_(channels) {}
  void render(std::span<float> interleaved);
  void render_i16(std::span<std::int16_t> interleaved);

 private:
  float next_sample();
  std::uint64_t n_ = 0;
  float rate_;
  std::uint16_t channels_;
};


/// Adds this module's commands to the application's command table (called by the composition root).
void add_audio_test_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::audio_test

/*
 * Turns environment variables into the option structs of the speech-to-text sessions, the echo
 * canceller, meeting capture and dictation. The builders stack: the capture options contain the
 * results of the echo and session builders, and dictation uses the same session builder, so a
 * changed session default reaches both.
 */
#include "root/environment.hpp"

#include <algorithm>
#include <cstdint>

#include "core/env.hpp"

namespace tulor::root {

namespace {
std::chrono::milliseconds ms(const char* name, std::uint64_t def, std::uint64_t max = UINT64_MAX) {
  return std::chrono::milliseconds(env::number(name, def, max));
}
// Limited while still 64 bits wide, then narrowed: 40000 becomes 32767, whereas a bare cast would
// turn it into -25536, a negative threshold.
std::int16_t peak(const char* name, std::uint64_t def) {
  return static_cast<std::int16_t>(std::min<std::uint64_t>(env::number(name, def), 32767));
}
}  // namespace

stt::Settings stt_settings_from_env() {
  stt::Settings s;
  // Both channels read the same three variables; only the idle close below is set per channel.
  for (auto* t : {&s.microphone, &s.system_sound}) {
    t->resume_peak = peak("SONIOX_RESUME_PEAK", 600);
    t->resume_peak_hard = peak("SONIOX_RESUME_PEAK_HARD", 8000);
    t->failsafe_finalize = ms("SONIOX_FAILSAFE_FINALIZE_MS", 4000);
  }
  // The `_M` name belongs to the microphone and the plain name to the system sound.
  s.microphone.idle_close = ms("SONIOX_IDLE_CLOSE_MS_M", 12000);
  s.system_sound.idle_close = ms("SONIOX_IDLE_CLOSE_MS", 60000);
  return s;
}

audio::AecSettings aec_settings_from_env() {
  audio::AecSettings s;
  s.enabled = env::switch_on("TULOR_ASSISTANT_AEC");
  s.delay_ms = audio::AecSettings::parse_delay_ms(env::get("TULOR_ASSISTANT_AEC_DELAY_MS"));
  return s;
}

capture::RunOptions capture_options_from_env() {
  capture::RunOptions o;
  o.timings.aec_warmup = ms("TULOR_ASSISTANT_AEC_WARMUP_MS", 1500, 10000);
  o.aec = aec_settings_from_env();
  o.transcribe = env::switch_on("TULOR_ASSISTANT_STT");
  o.agc = env::switch_on("TULOR_ASSISTANT_AGC");
  o.stt_settings = stt_settings_from_env();
  return o;
}

ask_dictation::Options dictation_options_from_env() {
  ask_dictation::Options o;
  o.stt_settings = stt_settings_from_env();
  return o;
}

}  // namespace tulor::root

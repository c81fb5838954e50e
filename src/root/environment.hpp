#pragma once
// The settings the environment may change, read once at start-up by the composition root and
// handed to the modules in their options: no module reads the environment itself.
//
// Switches: trimmed and lower-cased, "0", "no", "off" or "false" turn the feature off; anything
// else, or no value, leaves it on. Numbers: a decimal with an optional "+", white space around it
// ignored; anything else, or no value, gives the default.
#include "ask_dictation/ask_dictation.hpp"
#include "audio/echo_canceller.hpp"
#include "capture/capture.hpp"
#include "stt/session.hpp"

namespace tulor::root {

/// The speech-to-text sessions' tunables: SONIOX_IDLE_CLOSE_MS_M (microphone, 12000) and
/// SONIOX_IDLE_CLOSE_MS (system sound, 60000); SONIOX_RESUME_PEAK (600) and
/// SONIOX_RESUME_PEAK_HARD (8000), at most 32767; SONIOX_FAILSAFE_FINALIZE_MS (4000, 0: off).
stt::Settings stt_settings_from_env();

/// Echo cancellation: the switch TULOR_ASSISTANT_AEC, the delay TULOR_ASSISTANT_AEC_DELAY_MS
/// (`AecSettings::parse_delay_ms`; unset or invalid: estimated).
audio::AecSettings aec_settings_from_env();

/// Meeting capture: the switches TULOR_ASSISTANT_STT (the transcript) and TULOR_ASSISTANT_AGC
/// (gain control), the warm-up TULOR_ASSISTANT_AEC_WARMUP_MS (1500, at most 10000), echo
/// cancellation and the sessions' tunables as above; the rest are the module's defaults.
capture::RunOptions capture_options_from_env();

/// Question dictation: the sessions' tunables as above; the rest are the module's defaults.
ask_dictation::Options dictation_options_from_env();

}  // namespace tulor::root

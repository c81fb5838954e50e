#pragma once
// One capture channel's pipeline task: source blocks -> 16 kHz mono -> echo cancellation (microphone
// against the system sound) -> mute and pause -> voice activity -> gain -> 16-bit PCM chunks of at
// least 100 ms, each labelled with a speech verdict, into the channel's speech-to-text session. It
// reports a lost source or a stopped session to the user, and on shutdown delivers the last partial
// chunk and waits (bounded) for the session's confirmation that the transcript was stored.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/echo_canceller.hpp"
#include "audio/mic_capture.hpp"
#include "audio/vad.hpp"
#include "core/runtime.hpp"
#include "core/stop.hpp"
#include "app/app_state.hpp"
#include "stt/session.hpp"

namespace tulor::capture {

/// Opens a speech-to-text session whose task runs on the given runtime.
using SessionStarter = std::function<std::pair<Sender<stt::AudioFrame>, rt::JoinHandle<stt::SessionResult>>(
    const rt::Runtime&, stt::SessionConfig)>;

/// The default: a real speech-to-text session.
SessionStarter default_session_starter();

struct PipelineTimings {
  std::chrono::milliseconds stats_period{5000};
  std::chrono::milliseconds final_chunk_wait{1000};
  std::chrono::milliseconds session_join{10000};
  /// The echo-cancelled microphone's first audio is dropped for this long while the canceller learns.
  std::chrono::milliseconds aec_warmup{1500};
};

struct PipelineInputs {
  app::AppStatePtr state;
  std::uint8_t channel = 0;  // 0 microphone ("M"), 1 system sound ("K")
  Receiver<audio::SampleBlock> frames_rx;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::shared_ptr<std::atomic<bool>> muted;
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<audio::EchoCanceller> aec;
  std::optional<std::filesystem::path> vad_model;
  std::shared_ptr<audio::VadModels> vad_models;  // where vad_model is loaded; null: a session of its own
  std::optional<std::string> meeting_id;
  bool agc = true;
  bool transcribe = true;  // false: no speech-to-text session (no transcript)
  StopReceiver shutdown_rx;
  SessionStarter start_session;  // empty: default_session_starter()
  PipelineTimings timings;
};

/// True when the final chunk (if any) was accepted and the session then confirmed the transcript.
awaitable<bool> run_capture_pipeline(PipelineInputs in);

/// trunc(min(peak * 32767, 32767)).
std::int16_t peak_to_i16(float peak);

inline constexpr const char* kTranscriptStopped = "Транскрипт остановился. Перезапустите запись, чтобы не потерять разговор.";
inline constexpr const char* kMicLost = "Микрофон отключился — перезапустите захват";
inline constexpr const char* kLoopbackLost = "Системный звук пропал — перезапустите захват";

}  // namespace tulor::capture

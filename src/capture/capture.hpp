#pragma once
// Meeting capture: the status and its event, the one teardown of a run, pause and mute, and the
// start and stop of a run with its small tasks (stop relay, drain watcher, warm-up end, duration cap).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "audio/echo_canceller.hpp"
#include "audio/loopback_capture.hpp"
#include "audio/vad.hpp"
#include "capture/capture_pipeline.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "auth/tokens.hpp"
#include "app/app_state.hpp"
#include "cmd/commands.hpp"
#include "quick_settings/quick_settings.hpp"
#include "stt/session.hpp"

namespace tulor::capture {

inline constexpr std::uint64_t DEFAULT_CAP_SECONDS = 10800;
inline constexpr std::uint64_t MAX_CAP_SECONDS = 14400;
inline constexpr const char* kInProgress = "Завершение записи ещё не закончено";
inline constexpr const char* kNotRunning = "Захват не запущен";
inline constexpr const char* kDictationFirst = "Сначала остановите диктовку вопроса.";
inline constexpr const char* kUnconfirmed =
    "Не удалось подтвердить сохранение последних реплик. Захват остановлен — проверьте соединение и возобновите его.";

OJson capture_status_to_json(const app::CaptureStatus& s);
/// Sends "capture-status" to every window.
void emit_capture_status(const app::AppState& state, const app::CaptureStatus& s);
/// Tears the running run down (signals in a fixed order, after the lock) and publishes the stopped
/// status with `error`. Never fails; a second call only publishes again.
void stop_capture_inner(const app::AppStatePtr& state, std::optional<std::string> error);
/// Pause or resume; the caller holds the capture's lock.
Result<app::CaptureStatus, std::string> set_paused(app::CaptureFields& f, app::CaptureState& state, bool paused);

OJson pause_capture(const app::AppStatePtr& state, bool paused);
void set_muted(const app::AppStatePtr& state, bool mic, bool muted);

/// The cap in seconds for the `capSeconds` argument.
std::uint64_t cap_seconds_for(std::optional<std::uint64_t> requested);
std::string cap_text(std::uint64_t cap_seconds);

/// What a capture run is built with: the product's defaults unless the composition root's Services
/// (or a test) say otherwise.
struct RunOptions {
  SessionStarter start_session;  // empty: signed_in_session_starter(Services::auth)
  std::shared_ptr<platform::audio::AudioSystem> audio;  // null: Services::audio
  std::shared_ptr<audio::VadModels> vad;  // null: Services::vad (none there: one for this run)
  std::shared_ptr<quick_settings::SettingsFile> settings;  // the same rule as `vad`
  PipelineTimings timings;
  audio::LoopbackTiming loopback;
  audio::AecSettings aec;  // with system sound: echo cancellation of the microphone
  bool transcribe = true;  // false: no speech-to-text sessions (no transcript)
  bool agc = true;         // false: no gain control, whatever the quick settings say
  stt::Settings stt_settings;  // the tunables of the sessions `signed_in_session_starter` opens
};

/// Opens speech-to-text sessions as the application does: a meeting's connections and the usage
/// reports carry `auth`'s bearer token and go through its HTTP client; the sessions' "wss"
/// connections share one TLS context; each session gets the tunables of its channel.
SessionStarter signed_in_session_starter(std::shared_ptr<auth::Auth> auth, stt::Settings settings = {});

awaitable<app::CaptureStatus> start_capture(app::AppStatePtr state, std::optional<std::string> mic_name,
                                       std::optional<std::string> loopback_name, std::optional<std::uint64_t> cap_seconds,
                                       RunOptions options = {});
awaitable<app::CaptureStatus> stop_capture(app::AppStatePtr state);

/// Ends the run's duration cap: counts unpaused time in 250 ms ticks and tears the run down when
/// the cap is used up; ends quietly when cancelled or when its run has ended by itself.
awaitable<void> run_duration_cap(app::AppStatePtr state, std::uint64_t cap_seconds, StopReceiver cancel,
                                  std::chrono::milliseconds tick = std::chrono::milliseconds(250));

/// Adds this module's commands to the application's command table (called by the composition root).
void add_capture_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::capture

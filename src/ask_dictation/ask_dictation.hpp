#pragma once
// Question dictation in window "home": the microphone through a speech-to-text session of its own
// (no meeting id), recognised text as "ask-dictation-delta", progress as "ask-dictation-status". At
// most 60 s, one at a time, never together with meeting capture or the sound check. The slot in
// AppState carries a generation so that leftovers of an older dictation never touch a newer one.
#include <chrono>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "capture/capture_pipeline.hpp"
#include "core/runtime.hpp"
#include "app/app_state.hpp"
#include "cmd/commands.hpp"
#include "quick_settings/quick_settings.hpp"

namespace tulor::ask_dictation {

void emit_ask_dictation_status(const app::AppState& state, const std::string& status, const std::optional<std::string>& error);
/// Sets the slot idle when it still carries `generation` (releasing its stop handles).
void clear_ask_dictation(const app::AppStatePtr& state, std::uint64_t generation);
/// Asks a dictation to stop; does nothing when idle. Never blocks, never fails.
void request_ask_dictation_stop(const app::AppStatePtr& state);

struct Timings {
  std::chrono::milliseconds limit{60'000};
  std::chrono::milliseconds final_wait{12'000};
  std::chrono::milliseconds last_chunk_wait{1'000};
};
/// What a dictation is built with: the product's defaults unless the composition root's Services
/// (or a test) say otherwise.
struct Options {
  Timings timings;
  capture::SessionStarter start_session;  // empty: capture::signed_in_session_starter(Services::auth, stt_settings)
  stt::Settings stt_settings;             // the tunables of the sessions that starter opens
  std::shared_ptr<platform::audio::AudioSystem> audio;  // null: Services::audio
  // null: Services::quick_settings (none there: one of the module's own, or for this dictation)
  std::shared_ptr<quick_settings::SettingsFile> settings;
};

/// Body of `start_ask_dictation` (window "home" only, by the command's rule); `stop_ask_dictation`
/// is `request_ask_dictation_stop`.
awaitable<void> start_ask_dictation(app::AppStatePtr state, Options options = {});

/// Adds this module's commands to the application's command table (called by the composition root).
void add_ask_dictation_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::ask_dictation

#pragma once
// Services: what the modules are built from. The composition root (run_application) makes one value
// from the real platform pieces and passes it to every module's `add_<module>_commands`; tests make
// theirs from the fakes and with the time-outs and end points they need. The modules' own option
// types are only named here (the modules sit above this layer): each module reads its entry with
// `options_or_default`.
#include <functional>
#include <memory>
#include <string>

#include "app/app_hooks.hpp"
#include "app/app_state.hpp"
#include "core/http.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/audio/audio_system.hpp"
#include "platform/screen/screen.hpp"
#include "platform/shell/shell.hpp"

namespace tulor {
namespace audio {
struct VadModels;
}
namespace capture {
struct RunOptions;
}
namespace ask_dictation {
struct Options;
}
namespace audio_test {
struct Timing;
}
namespace kb {
struct UploadTiming;
}
namespace quick_settings {
class SettingsFile;
}
namespace update {
struct RunGuard;
}
namespace auth {
class Auth;
struct TokenError;
}  // namespace auth
}  // namespace tulor

namespace tulor::app {

/// A module's options as Services carries them; null: the module's defaults.
template <class T>
using ModuleOptions = std::shared_ptr<const T>;

/// The options given, or the module's defaults (call it where `T` is complete: in the module).
template <class T>
T options_or_default(const ModuleOptions<T>& given) {
  return given ? *given : T{};
}

/// Where back-end commands take their bearer tokens from instead of the signed-in session (tests).
using TokenProvider = std::function<awaitable<Result<std::string, auth::TokenError>>()>;

/// What the exit path and sign-out need of the capture and dictation modules (which sit above the
/// modules that call them). The composition root fills both; an empty one is skipped. Neither may
/// block or throw.
struct ExitSteps {
  /// Stops question dictation; does nothing when idle.
  std::function<void(const AppStatePtr&)> dictation_stop;
  /// Tears the capture run down, clears the capture status and sends "capture-status".
  std::function<void(const AppStatePtr&)> capture_stop;
};

struct Services {
  /// The asynchronous runtime (its pools and the way to the main thread) that every module's tasks
  /// run on. Required: the composition root makes one; tests use the test library's.
  std::shared_ptr<rt::Runtime> runtime;
  /// The modules' state objects, one per owning module, each behind its own lock (`state->capture`,
  /// `state->dictation`, `state->sound_check`, `state->coach`, `state->meeting`,
  /// `state->stealth_enabled`), and the emitter of events to the pages (`state->events`).
  AppStatePtr state;
  /// This run's session id, handed to every command.
  std::string session_id;
  /// The desktop shell; null where there is none (tests of modules that don't use windows). It
  /// outlives every module; its calls are made on the main thread.
  shell::Shell* shell = nullptr;
  /// What the modules may ask of the desktop shell (each hook may be empty).
  Hooks hooks;
  ExitSteps exit_steps;
  /// The sound server that capture, dictation, the sound check, the chime, the device list and the
  /// system-sound probe use. Required by those: the composition root gives the PulseAudio one,
  /// tests their fake or the real server of the rig.
  std::shared_ptr<platform::audio::AudioSystem> audio;
  /// The voice-activity model: where its file is (a missing one is reported once) and its loaded
  /// sessions. The composition root gives capture and the diagnostics the same one; null: each
  /// makes its own.
  std::shared_ptr<audio::VadModels> vad;
  /// Makes the source screenshots read; empty: the X11 screen.
  screen::SourceFactory screen_source;
  /// The signed-in session: the session store (in the keychain), the bearer tokens, the browser
  /// sign-in and the HTTP client the back-end calls share; one for all modules. Modules that sign
  /// in or call the back end need it.
  std::shared_ptr<auth::Auth> auth;
  /// Where the back-end commands take their bearer tokens; empty: from `auth`.
  TokenProvider tokens;
  /// How meeting capture and question dictation open their speech-to-text sessions and how long
  /// they wait.
  ModuleOptions<capture::RunOptions> capture;
  ModuleOptions<ask_dictation::Options> dictation;
  /// The sound check's and the chime's time limits.
  ModuleOptions<audio_test::Timing> audio_test;
  /// The knowledge-base upload's retry budget.
  ModuleOptions<kb::UploadTiming> kb_upload;
  /// The quick-settings file's writers: the settings commands, capture and dictation (which read
  /// the file and may store its migration) share it.
  std::shared_ptr<quick_settings::SettingsFile> quick_settings;
  /// One update run at a time, and none once an update waits for the restart: the update commands
  /// and the start-up check share it.
  std::shared_ptr<update::RunGuard> update_guard;
};

}  // namespace tulor::app

#pragma once
// The one way out of the application. Every exit request (tray "Выход", `home_close`, the pages'
// process exit, SIGTERM/SIGINT, a restart after an update) runs `on_run_event(ExitRequested)` on the
// main thread before the main loop ends: dictation is stopped, capture is torn down, then the main
// thread waits: during a meeting for the transcript drains of both channels (at most 10 s), else
// 400 ms so that the runtime's tasks can act on their stop signals; last for a voice-activity model
// still loading (a capture just started), which cannot be cancelled.
#include <chrono>
#include <functional>

#include "app/services.hpp"

namespace tulor::root {

enum class RunEvent { ExitRequested, Reopen };

/// The exit path's waits.
struct ExitTiming {
  /// The grace wait when no meeting is captured.
  std::chrono::milliseconds grace{400};
  /// The longest the exit path waits for a meeting's transcript drains.
  std::chrono::milliseconds drain_bound{10000};
  /// The longest it then waits for a voice-activity model still loading (a load takes well under
  /// a second).
  std::chrono::milliseconds model_load_bound{5000};
};

/// Runs on the main thread: the exit steps of `services` on its state, then the wait; a reopen
/// brings the home window back.
void on_run_event(const app::Services& services, RunEvent event, ExitTiming timing = {});

/// True while a meeting is captured, a capture start or stop is in progress, or a question is
/// dictated: a restart must wait.
bool restart_blocked(const app::AppState& state);

/// Restarts the application through the exit path once `restart_blocked(*state)` is false, polling
/// every `poll` on `runtime`. Returns at once; `restart` is called on the main thread (through
/// `shell`; directly when there is none).
void restart_when_idle(const rt::Runtime& runtime, app::AppStatePtr state, shell::Shell* shell,
                       std::function<void()> restart, std::chrono::milliseconds poll = std::chrono::seconds(1));

}  // namespace tulor::root

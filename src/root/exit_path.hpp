#pragma once
// The one way out of the application. Every exit request (tray "Выход", `home_close`, the pages'
// process exit, SIGTERM/SIGINT, a restart after an update) runs `on_run_event(ExitRequested)` on the
// main thread before the main loop ends: dictation is stopped, capture is torn down, then the main
// thread waits: during a meeting for the transcript drains of both channels (at most 10 s), else
// 400 ms so that the runtime's tasks can act on their stop signals.
#include <chrono>
#include <functional>

#include "app/app_state.hpp"

namespace tulor::root {

enum class RunEvent { ExitRequested, Reopen };

void on_run_event(RunEvent event);

/// The grace wait of the exit path (400 ms; tests shorten it).
void set_grace(std::chrono::milliseconds grace);
/// The longest the exit path waits for a meeting's transcript drains (10 s; tests shorten it).
void set_drain_bound(std::chrono::milliseconds bound);

/// True while a meeting is captured, a capture start or stop is in progress, or a question is
/// dictated: a restart must wait.
bool restart_blocked(const app::AppState& state);
bool restart_blocked();

/// Restarts the application through the exit path once `restart_blocked()` is false, polling every
/// `poll`. Returns at once; the restart happens on the main thread. `restart` is called there.
void restart_when_idle(std::function<void()> restart, std::chrono::milliseconds poll = std::chrono::seconds(1));

}  // namespace tulor::root

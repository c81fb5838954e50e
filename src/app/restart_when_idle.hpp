#pragma once
// The one restart-when-idle of the application: an installed update restarts only once no meeting
// is captured and no question is dictated.
#include <chrono>
#include <functional>

#include "app/app_state.hpp"
#include "core/runtime.hpp"

namespace tulor::app {

/// True while a meeting is captured, a capture start or stop is in progress, or a question is
/// dictated: a restart now would cut them off.
bool restart_would_interrupt(AppState& state);

/// Calls `restart` on the main thread once `restart_would_interrupt(*state)` is false, checking
/// every `poll` on `runtime`, and once more on the main thread (a capture or a dictation that
/// started meanwhile defers it again). Returns at once; a null state restarts without waiting.
void restart_when_idle(rt::Runtime& runtime, AppStatePtr state, std::function<void()> restart,
                       std::chrono::milliseconds poll = std::chrono::seconds(1));

}  // namespace tulor::app

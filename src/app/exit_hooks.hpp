#pragma once
// What the exit path needs of the capture and dictation services. The composition root installs
// their functions here at start-up (capture teardown, dictation stop); until one is installed the
// exit path skips that step. Each hook must not block and must not throw.
#include <functional>

#include "app/app_state.hpp"

namespace tulor::app {

/// `exit_dictation_stop(state)`: stops question dictation; does nothing when idle.
void set_exit_dictation_stop(std::function<void(const app::AppStatePtr&)> fn);
/// `exit_capture_stop(state, no error)`: tears the capture run down, clears the capture status and
/// sends "capture-status" (`emit_capture_status`).
void set_exit_capture_stop(std::function<void(const app::AppStatePtr&)> fn);

void exit_dictation_stop(const app::AppStatePtr& state);
void exit_capture_stop(const app::AppStatePtr& state);

}  // namespace tulor::app

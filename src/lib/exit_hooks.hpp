#pragma once
// What the exit path needs of the capture and dictation services. The composition root installs
// their functions here at start-up (capture teardown, dictation stop); until one is installed the
// exit path skips that step. Each hook must not block and must not throw.
#include <functional>

#include "lib/app_state.hpp"

namespace tulor::exit_hooks {

/// `request_ask_dictation_stop(state)`: stops question dictation; does nothing when idle.
void set_request_ask_dictation_stop(std::function<void(const AppStatePtr&)> fn);
/// `stop_capture_inner(state, no error)`: tears the capture run down, clears the capture status and
/// sends "capture-status" (`emit_capture_status`).
void set_stop_capture_inner(std::function<void(const AppStatePtr&)> fn);

void request_ask_dictation_stop(const AppStatePtr& state);
void stop_capture_inner(const AppStatePtr& state);

}  // namespace tulor::exit_hooks

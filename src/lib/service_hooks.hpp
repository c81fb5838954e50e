#pragma once
// Calls between subsystems that are built separately: the owner of a service installs its
// function at start-up; callers go through these and carry on when nothing is installed.
#include <functional>

#include "lib/app_state.hpp"

namespace tulor::service_hooks {

/// Stops question dictation (never blocks, never fails). Installed by the dictation module; called
/// by sign-out and the exit handler before their own work.
using AskDictationStop = std::function<void(const AppStatePtr&)>;
void set_ask_dictation_stop(AskDictationStop fn);
/// Runs the installed stop; does nothing when none is installed.
void request_ask_dictation_stop(const AppStatePtr& state);

}  // namespace tulor::service_hooks

/*
 * Holds two replaceable functions, one that stops dictation and one that tears capture down, and
 * runs them on request. Setters and callers share one mutex.
 */
#include "lib/exit_hooks.hpp"

#include <mutex>

namespace tulor::exit_hooks {

namespace {
using Hook = std::function<void(const AppStatePtr&)>;

// Filled in by the composition root before the main loop starts (tests install their own).
struct Hooks {
  std::mutex mutex;
  Hook dictation_stop;
  Hook capture_stop;
};
Hooks g_hooks;
Hooks& hooks() { return g_hooks; }

// Returns a copy, so the lock is released before the hook runs; a hook can then install another
// without deadlocking on this mutex.
Hook get(Hook Hooks::*which) {
  std::lock_guard lock(hooks().mutex);
  return hooks().*which;
}
void set(Hook Hooks::*which, Hook fn) {
  std::lock_guard lock(hooks().mutex);
  hooks().*which = std::move(fn);
}
}  // namespace

void set_request_ask_dictation_stop(Hook fn) { set(&Hooks::dictation_stop, std::move(fn)); }
void set_stop_capture_inner(Hook fn) { set(&Hooks::capture_stop, std::move(fn)); }
void request_ask_dictation_stop(const AppStatePtr& state) {
  if (auto f = get(&Hooks::dictation_stop)) f(state);
}
void stop_capture_inner(const AppStatePtr& state) {
  if (auto f = get(&Hooks::capture_stop)) f(state);
}

}  // namespace tulor::exit_hooks

/*
 * Keeps two replaceable functions for the exit path behind one mutex. The setters and callers pick
 * their slot by member pointer through the shared get and set.
 */
#include "app/exit_hooks.hpp"

#include <mutex>

namespace tulor::app {

namespace {
using Hook = std::function<void(const app::AppStatePtr&)>;

// Filled in by the composition root before the main loop starts (tests install their own).
struct ExitHooks {
  std::mutex mutex;
  Hook dictation_stop;
  Hook capture_stop;
};
ExitHooks g_hooks;
ExitHooks& hooks() { return g_hooks; }

// Returns a copy, so the hook runs after the lock is released; a hook that installed another one
// under this non-recursive mutex would deadlock.
Hook get(Hook ExitHooks::*which) {
  std::lock_guard lock(hooks().mutex);
  return hooks().*which;
}
void set(Hook ExitHooks::*which, Hook fn) {
  std::lock_guard lock(hooks().mutex);
  hooks().*which = std::move(fn);
}
}  // namespace

void set_exit_dictation_stop(Hook fn) { set(&ExitHooks::dictation_stop, std::move(fn)); }
void set_exit_capture_stop(Hook fn) { set(&ExitHooks::capture_stop, std::move(fn)); }
void exit_dictation_stop(const app::AppStatePtr& state) {
  if (auto f = get(&ExitHooks::dictation_stop)) f(state);
}
void exit_capture_stop(const app::AppStatePtr& state) {
  if (auto f = get(&ExitHooks::capture_stop)) f(state);
}

}  // namespace tulor::app

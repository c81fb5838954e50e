/*
 * Holds a restart back while capture or dictation is busy. A detached coroutine polls the shared
 * state, then posts to the main thread, where the check is repeated; if work began in between, a
 * new wait starts.
 */
#include "app/restart_when_idle.hpp"

#include <utility>

#include "core/log.hpp"

namespace tulor::app {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::app";
}  // namespace

bool restart_would_interrupt(AppState& state) {
  // In the lock order of app_state.hpp: one snapshot of both.
  auto capture = state.capture.lock();
  // Both guards live until the return, so neither state can change between the two reads.
  auto dictation = state.dictation.lock();
  return capture->status.running || capture->stop_or_start_in_progress ||
         dictation->phase != AskDictationState::Phase::Idle;
}

namespace {
// Takes its arguments by value because the detached coroutine outlives the caller's; the runtime
// is a bare pointer and must outlive the wait and the posted task.
awaitable<void> wait_then_restart(rt::Runtime* runtime, AppStatePtr state, std::function<void()> restart,
                                  std::chrono::milliseconds poll) {
  bool logged = false;
  while (true) {
    if (!restart_would_interrupt(*state)) break;
    if (!logged) {
      log::info(kTarget, "restart deferred until capture and dictation are idle");
      logged = true;
    }
    co_await rt::sleep_for(poll);
  }
  runtime->post_to_main([runtime, state, restart, poll] {
    if (restart_would_interrupt(*state))
      restart_when_idle(*runtime, state, restart, poll);
    else
      restart();
  });
}
}  // namespace

void restart_when_idle(rt::Runtime& runtime, AppStatePtr state, std::function<void()> restart,
                       std::chrono::milliseconds poll) {
  if (!state) return runtime.post_to_main(std::move(restart));
  rt::detach(runtime, wait_then_restart(&runtime, std::move(state), std::move(restart), poll), "restart when idle");
}

}  // namespace tulor::app

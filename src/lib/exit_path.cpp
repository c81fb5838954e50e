/*
 * Handles exit and reopen events and postpones a restart while capture or dictation is busy. Exit
 * stops both services through the hooks and then waits, whereas a restart stops nothing and polls
 * until they are idle.
 */
#include "lib/exit_path.hpp"

#include <atomic>
#include <thread>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "lib/app_registry.hpp"
#include "lib/exit_hooks.hpp"
#include "lib/home_window.hpp"
#include "platform/shell/shell.hpp"

namespace tulor::exit_path {

namespace {
std::atomic<long long> g_grace_ms{400};
}

void set_grace(std::chrono::milliseconds grace) { g_grace_ms = grace.count(); }

void on_run_event(RunEvent event) {
  switch (event) {
    case RunEvent::ExitRequested: {
      auto state = app::state();
      if (state) {
        exit_hooks::request_ask_dictation_stop(state);
        exit_hooks::stop_capture_inner(state);
      }
      // The hooks must not block, so this pause, 400 ms unless changed, gives work they began time
      // to finish. It holds up the calling thread, even when there is no state.
      std::this_thread::sleep_for(std::chrono::milliseconds(g_grace_ms.load()));
      break;
    }
    case RunEvent::Reopen:
      log::info(log::kLib, "macOS reopen: recover home window");
      home::recover_home_window();
      break;
  }
}

bool restart_blocked(const AppState& state_ref) {
  // The cast is there because the state's lock is taken through a non-const reference.
  auto& state = const_cast<AppState&>(state_ref);
  auto f = state.lock();
  return f->status.running || f->stop_or_start_in_progress ||
         f->ask_dictation.phase != AskDictationState::Phase::Idle;
}

bool restart_blocked() {
  auto st = app::state();
  // Without an application state nothing can be busy, so a restart is allowed.
  return st && restart_blocked(*st);
}

void restart_when_idle(std::function<void()> restart, std::chrono::milliseconds poll) {
  // The coroutine gets its values as parameters because the lambda object is gone after this
  // statement, and captures would go with it.
  rt::detach(
      [](std::function<void()> restart, std::chrono::milliseconds poll) -> awaitable<void> {
        bool logged = false;
        while (restart_blocked()) {
          if (!logged) {
            log::info(log::kLib, "restart deferred until capture and dictation are idle");
            logged = true;
          }
          co_await rt::sleep_for(poll);
        }
        // Checked again on the main thread, where a capture start cannot interleave with the check.
        auto go = [restart, poll] {
          if (restart_blocked())
            restart_when_idle(restart, poll);
          else
            restart();
        };
        // With no shell there is no main thread to post to, so the check runs right here.
        if (auto* sh = shell::current())
          sh->run_on_main(std::move(go));
        else
          go();
      }(std::move(restart), poll),
      "restart when idle");
}

}  // namespace tulor::exit_path

#include "root/exit_path.hpp"

#include <atomic>
#include <thread>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "app/app_registry.hpp"
#include "app/exit_hooks.hpp"
#include "home/home_window.hpp"
#include "platform/shell/shell.hpp"

namespace tulor::root {

namespace {
std::atomic<long long> g_grace_ms{400};
std::atomic<long long> g_drain_bound_ms{10000};

// Waits (bounded) until every transcript drain of the capture has answered and no capture stop is
// still running: the last words of a meeting reach the back end before the process goes.
void wait_for_capture_drains(const app::AppStatePtr& state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_drain_bound_ms.load());
  std::vector<Receiver<bool>> acks;
  {
    auto g = state->lock();
    acks = std::move(g->drain_acks);
    g->drain_acks.clear();
  }
  bool confirmed = true;
  for (auto& ack : acks) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto v = ack.wait_blocking(std::max(left, std::chrono::milliseconds(0)));
    confirmed = confirmed && v && *v;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    if (!state->lock()->stop_or_start_in_progress) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!confirmed) log::warn(log::kLib, "exit: the last transcript of the meeting was not confirmed");
}
}  // namespace

void set_grace(std::chrono::milliseconds grace) { g_grace_ms = grace.count(); }
void set_drain_bound(std::chrono::milliseconds bound) { g_drain_bound_ms = bound.count(); }

void on_run_event(RunEvent event) {
  switch (event) {
    case RunEvent::ExitRequested: {
      auto state = app::state();
      bool capturing = false;
      if (state) {
        {
          auto g = state->lock();
          capturing = g->status.running || g->stop_or_start_in_progress || !g->drain_acks.empty();
        }
        app::exit_dictation_stop(state);
        app::exit_capture_stop(state);
      }
      if (capturing)
        wait_for_capture_drains(state);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(g_grace_ms.load()));
      break;
    }
    case RunEvent::Reopen:
      log::info(log::kLib, "macOS reopen: recover home window");
      home::recover_home_window();
      break;
  }
}

bool restart_blocked(const app::AppState& state_ref) {
  auto& state = const_cast<app::AppState&>(state_ref);
  auto f = state.lock();
  return f->status.running || f->stop_or_start_in_progress ||
         f->ask_dictation.phase != app::AskDictationState::Phase::Idle;
}

bool restart_blocked() {
  auto st = app::state();
  return st && restart_blocked(*st);
}

void restart_when_idle(std::function<void()> restart, std::chrono::milliseconds poll) {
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
        if (auto* sh = shell::current())
          sh->run_on_main(std::move(go));
        else
          go();
      }(std::move(restart), poll),
      "restart when idle");
}

}  // namespace tulor::root

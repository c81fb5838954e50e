/*
 * Takes the application from an exit request to the point where the main loop may end.
 * `exit_after_pages` parks the rest of the exit in an ExitGate and tells the home page; the page's
 * `exit_ready` or a timer, whichever comes first, releases it onto the main loop. There
 * `on_exit_requested` stops dictation and capture and waits, within bounds, for the work still
 * under way.
 */
#include "root/exit_path.hpp"

#include <thread>
#include <utility>

#include "audio/vad.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace tulor::root {

constexpr std::string_view kTarget = "tulor_assistant_lib::root";

namespace {
// Waits (bounded) until every transcript drain of the capture has answered and no capture stop is
// still running: the last words of a meeting reach the back end before the process goes.
void wait_for_capture_drains(const app::AppStatePtr& state, std::chrono::milliseconds bound) {
  // One deadline for all the waits below, not one each: with 10 s, a first drain that takes 7 s
  // leaves 3 s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<Receiver<bool>> acks;
  {
    // The receivers are moved out so that the blocking waits run without the capture lock, which
    // others need to finish the stop.
    auto g = state->capture.lock();
    acks = std::move(g->drain_acks);
    g->drain_acks.clear();
  }
  bool confirmed = true;
  for (auto& ack : acks) {
    // Rounded up so that a remainder of 0.4 ms still waits 1 ms. Past the deadline the value is
    // negative and becomes 0 below, so an answer already there still counts.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto v = ack.wait_blocking(std::max(left, std::chrono::milliseconds(0)));
    confirmed = confirmed && v && *v;
  }
  (void)state->capture.wait_until(deadline, [](const app::CaptureFields& c) { return !c.stop_or_start_in_progress; });
  if (!confirmed) log::warn(kTarget, "exit: the last transcript of the meeting was not confirmed");
}
}  // namespace

void on_exit_requested(const app::Services& services, ExitTiming timing) {
  const auto& state = services.state;
  bool capturing = false;
  if (state) {
    {
      auto g = state->capture.lock();
      // Read before the steps run, as they change these fields. A meeting stopped just before the
      // exit is no longer running but may have drains left, and still gets the long wait.
      capturing = g->status.running || g->stop_or_start_in_progress || !g->drain_acks.empty();
    }
    if (services.exit_steps.dictation_stop) services.exit_steps.dictation_stop(state);
    if (services.exit_steps.capture_stop) services.exit_steps.capture_stop(state);
  }
  if (capturing)
    wait_for_capture_drains(state, timing.drain_bound);
  else
    std::this_thread::sleep_for(timing.grace);
  // This bound comes on top of the drain wait: by default up to 10 s and then 5 s.
  if (services.vad && services.vad->cache.loads_under_way() > 0) {
    log::info(kTarget, "exit: waiting for the voice-activity model to finish loading");
    if (!services.vad->cache.wait_for_loads(timing.model_load_bound))
      log::warn(kTarget, "exit: the voice-activity model is still loading");
  }
}

bool ExitGate::hold(std::function<void()> proceed) {
  std::lock_guard lock(mu_);
  // `held_` is never reset, so a gate serves one exit: a second request is refused even after the
  // release.
  if (held_) return false;
  held_ = true;
  proceed_ = std::move(proceed);
  return true;
}

bool ExitGate::release() {
  std::function<void()> go;
  {
    std::lock_guard lock(mu_);
    // Taking the function out under the lock lets only one of two racing callers, page or timer,
    // get it. It runs after the unlock, so it may use the gate itself without deadlock.
    go = std::exchange(proceed_, nullptr);
  }
  if (!go) return false;
  go();
  return true;
}

void add_exit_commands(cmd::CommandTable& table, std::shared_ptr<ExitGate> gate) {
  table.add(std::vector<cmd::Command>{
      cmd::Command{"exit_ready", {},
                   cmd::SyncBody([gate](cmd::CallContext&, const cmd::Args&) -> OJson {
                     if (gate) gate->release();
                     return nullptr;
                   }),
                   cmd::kHomeOnly},
  });
}

void exit_after_pages(const app::Services& services, const std::shared_ptr<ExitGate>& gate, std::function<void()> go,
                      ExitTiming timing) {
  shell::Shell* const sh = services.shell;
  if (!gate || !sh || !services.state) return go();
  // The page's answer comes in a command and the bound on a runtime thread: either way the exit
  // path itself runs from the main loop.
  if (!gate->hold([sh, go = std::move(go)] { sh->post_to_main(go); })) return;
  // Sent only once the exit is held: an answer that came earlier would release nothing, and the
  // exit would wait out the whole bound.
  services.state->events.emit_to("home", "app-exiting", nullptr);
  // Without a runtime no timer can limit the wait, so the exit goes on at once.
  if (!services.runtime) {
    gate->release();
    return;
  }
  // The gate and the bound are parameters, not captures: a coroutine keeps its parameters in its
  // frame, while the lambda object is gone after this statement.
  rt::detach(
      *services.runtime,
      [](std::shared_ptr<ExitGate> gate, std::chrono::milliseconds bound) -> awaitable<void> {
        co_await rt::sleep_for(bound);
        if (gate->release()) log::warn(kTarget, "exit: the home page did not answer in time; exiting without it");
      }(gate, timing.pages_bound),
      "exit: waiting for the home page");
}

}  // namespace tulor::root

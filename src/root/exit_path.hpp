#pragma once
// The one way out of the application. Every exit request (tray "Выход", `home_close`, the pages'
// process exit, SIGTERM/SIGINT, a restart after an update) first lets the home page send what must
// still reach the back end (`exit_after_pages`, at most 5 s while the main loop runs on), then runs
// `on_exit_requested` on the main thread before the main loop ends: dictation is stopped, capture
// is torn down, then the main thread waits: during a meeting for the transcript drains of both
// channels (at most 10 s), else 400 ms so that the runtime's tasks can act on their stop signals;
// last for a voice-activity model still loading (a capture just started), which cannot be cancelled.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "app/services.hpp"
#include "cmd/commands.hpp"

namespace tulor::root {

/// The exit path's waits.
struct ExitTiming {
  /// The grace wait when no meeting is captured.
  std::chrono::milliseconds grace{400};
  /// The longest the exit path waits for a meeting's transcript drains.
  std::chrono::milliseconds drain_bound{10000};
  /// The longest it then waits for a voice-activity model still loading (a load takes well under
  /// a second).
  std::chrono::milliseconds model_load_bound{5000};
  /// The longest an exit waits for the home page's `exit_ready` (see `exit_after_pages`).
  std::chrono::milliseconds pages_bound{5000};
};

/// Runs on the main thread when an exit is requested: the exit steps of `services` on its state,
/// then the wait for the meeting's transcript drains (or the grace wait).
void on_exit_requested(const app::Services& services, ExitTiming timing = {});

/// Holds an exit until the home page has sent what must still reach the back end (deletions waiting
/// out their undo time) and answered `exit_ready`, or until a bound has passed.
class ExitGate {
 public:
  /// Holds this exit: `proceed` runs once, at `release`. False (and `proceed` dropped) when an exit
  /// was held already.
  bool hold(std::function<void()> proceed);
  /// Lets the held exit go on; any thread. False when no exit is held or it went on already.
  bool release();

 private:
  std::mutex mu_;
  bool held_ = false;
  std::function<void()> proceed_;
};

/// The home page's answer to "app-exiting": `exit_ready` (home window only) releases `gate`.
void add_exit_commands(cmd::CommandTable& table, std::shared_ptr<ExitGate> gate);

/// Runs first when an exit is requested, on the main thread: tells the home page ("app-exiting")
/// and holds the exit in `gate` until the page answers `exit_ready` or `timing.pages_bound` passes;
/// then `go` runs on the main thread, never inside the caller. Without a gate, a shell or a state,
/// `go` runs at once.
void exit_after_pages(const app::Services& services, const std::shared_ptr<ExitGate>& gate, std::function<void()> go,
                      ExitTiming timing = {});

}  // namespace tulor::root

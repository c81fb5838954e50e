#pragma once
// AppState: the one shared record of the running application, and the emitter its changes are
// announced to the pages with. One plain mutex guards every field
// but the three shared atomic flags, which the capture pipelines read without the lock. The lock is
// held only for short reads and writes: never across a wait, a window operation or a network call.
// Signals taken out of the record are fired after the guard is released.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/queue.hpp"
#include "core/stop.hpp"
#include "events/events.hpp"

namespace tulor::app {

/// The capture status: reply of the capture commands and payload of "capture-status".
struct CaptureStatus {
  bool running = false;
  bool paused = false;
  bool mic_ok = false;
  bool loopback_ok = false;
  std::optional<std::string> error;
  bool warming_up = false;

  OJson to_json() const;
  bool operator==(const CaptureStatus&) const = default;
};

/// A pending meeting start for the overlay: a new meeting gets 0 and 10800.
struct ResumeCtx {
  std::uint64_t elapsedSec = 0;
  std::uint64_t capSeconds = 10800;

  OJson to_json() const;
  bool operator==(const ResumeCtx&) const = default;
};

/// The question-dictation slot.
struct AskDictationState {
  enum class Phase { Idle, StartingOrStopping, Running };
  Phase phase = Phase::Idle;
  std::uint64_t generation = 0;
  bool cancelled = false;
  std::optional<StopSender> stop;      // fires the running dictation's stop signal
  std::optional<StopSender> mic_stop;  // stops the dictation's microphone capture
};

struct AppStateFields {
  std::optional<StopSender> capture_stop_tx;
  std::optional<StopSender> cap_cancel_tx;
  std::optional<StopSender> mic_stop_tx;
  std::optional<StopSender> loopback_stop_tx;
  std::vector<Receiver<bool>> drain_acks;
  CaptureStatus status;
  bool stop_requested = false;
  bool drain_failed = false;
  bool stop_or_start_in_progress = false;
  std::optional<StopSender> level_test_stop;  // ends the running sound check's level meter
  std::optional<StopSender> level_test_stop_tx;
  std::optional<StopSender> chime_stop;
  std::optional<std::string> current_meeting_id;
  std::optional<ResumeCtx> pending_autostart;
  bool overlay_parked = false;
  std::optional<StopSender> coach_cancel;
  AskDictationState ask_dictation;
  std::uint64_t ask_dictation_generation = 0;
  bool stealth_enabled = false;
};

class AppState {
 public:
  /// `events`: where changes the pages follow (capture and dictation status, the meeting, capture
  /// hiding, …) are announced; default: nowhere.
  static std::shared_ptr<AppState> create(events::Emitter events = {}) {
    return std::shared_ptr<AppState>(new AppState(std::move(events)));
  }

  class Guard {
   public:
    Guard(std::mutex& m, AppStateFields& f) : lock_(m), f_(&f) {}
    AppStateFields* operator->() { return f_; }
    AppStateFields& operator*() { return *f_; }

   private:
    std::unique_lock<std::mutex> lock_;
    AppStateFields* f_;
  };

  /// Exclusive access to every field but the three atomic flags.
  Guard lock() { return Guard(mu_, fields_); }

  // Shared atomic flags, read by the pipelines without the lock.
  const std::shared_ptr<std::atomic<bool>> mic_muted = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> loopback_muted = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);

  /// Events to the pages; the one emitter of the application.
  const events::Emitter events;

 private:
  explicit AppState(events::Emitter e) : events(std::move(e)) {}
  std::mutex mu_;
  AppStateFields fields_;
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace tulor::app

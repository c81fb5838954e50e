#pragma once
// AppState: the running application's state, one object per module that owns it (capture, question
// dictation, the sound check and chime, the coach's answer, the meeting slot of the windows, capture
// hiding), and the emitter their changes are announced to the pages with.
//
// Each object has a lock of its own, held only for short reads and writes: never across a wait, a
// window operation or a network call; signals taken out of an object are fired after its guard is
// released. The capture's three atomic flags are read by the pipelines without a lock. A step that
// must see two objects at once (a start that refuses while another module holds the microphone)
// takes their locks in this order and no other: capture, dictation, sound check. The coach, the
// meeting slot and capture hiding are never locked together with another object.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

/// Fields behind a lock of their own: `lock()` gives exclusive access for as long as the guard lives.
/// A plain thread can wait for the fields to reach a state (`wait_until`): each guard's release
/// wakes it to look again.
template <class Fields>
class Locked {
 public:
  class Guard {
   public:
    Guard(std::mutex& m, std::condition_variable& changed, Fields& f) : lock_(m), changed_(&changed), f_(&f) {}
    Guard(Guard&&) = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!lock_.owns_lock()) return;
      lock_.unlock();
      changed_->notify_all();
    }
    Fields* operator->() { return f_; }
    Fields& operator*() { return *f_; }

   private:
    std::unique_lock<std::mutex> lock_;
    std::condition_variable* changed_;
    Fields* f_;
  };

  Guard lock() { return Guard(mu_, changed_, fields_); }

  /// Blocks until `reached(fields)` holds or `deadline` passes: whether it holds. Never from a
  /// runtime thread.
  template <class Pred>
  bool wait_until(std::chrono::steady_clock::time_point deadline, Pred reached) {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, deadline, [&] { return reached(std::as_const(fields_)); });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Fields fields_;
};

/// What ends a running capture: fired together, in this order, by its one teardown.
struct CaptureRunStops {
  StopSender pipelines;                // ends the channel pipelines (through the run's stop relay)
  StopSender mic;                      // stops the microphone capture
  std::optional<StopSender> loopback;  // stops the system-sound capture, when the run has one
  StopSender duration_cap;             // ends the run's duration cap
};

/// Meeting capture's fields (module `capture`).
struct CaptureFields {
  std::optional<CaptureRunStops> run;      // the running capture's stops; none when idle
  std::vector<Receiver<bool>> drain_acks;  // one per run not yet acknowledged: its transcript drained
  CaptureStatus status;
  bool stop_requested = false;             // a teardown began: a lost source is not an error then
  bool drain_failed = false;
  bool stop_or_start_in_progress = false;
};

struct CaptureState : Locked<CaptureFields> {
  // Read by the pipelines without the lock.
  const std::shared_ptr<std::atomic<bool>> mic_muted = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> loopback_muted = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
};

/// The question-dictation slot (module `ask_dictation`). `generation` counts the dictations started
/// and survives `clear()`: leftovers of an older dictation carry an older number.
struct AskDictationState {
  enum class Phase { Idle, StartingOrStopping, Running };
  Phase phase = Phase::Idle;
  std::uint64_t generation = 0;
  bool cancelled = false;
  std::optional<StopSender> stop;      // fires the running dictation's stop signal
  std::optional<StopSender> mic_stop;  // stops the dictation's microphone capture

  /// Back to idle, releasing the stop handles (which ends the microphone capture); keeps the count.
  void clear() { *this = AskDictationState{.generation = generation}; }
};

/// The running sound check's level meter: its stop, and the stop of the capture it reads.
struct LevelTest {
  StopSender meter;
  std::optional<StopSender> source;  // set once the source runs
};

/// The sound check's and the test chime's fields (module `audio_test`).
struct SoundCheckFields {
  std::optional<LevelTest> level_test;
  std::optional<StopSender> chime_stop;
};

/// The coach's streaming answer (module `coach`): dropping or firing the handle ends it.
struct CoachFields {
  std::optional<StopSender> answer_cancel;
};

/// The meeting slot and the overlay's parking (module `windows`; the home window, the tray and the
/// meetings proxy read or set it too).
struct MeetingSlotFields {
  std::optional<std::string> current_meeting_id;
  std::optional<ResumeCtx> pending_autostart;
  bool overlay_parked = false;
};

class AppState {
 public:
  /// `events`: where changes the pages follow (capture and dictation status, the meeting, capture
  /// hiding, …) are announced; default: nowhere.
  static std::shared_ptr<AppState> create(events::Emitter events = {}) {
    return std::shared_ptr<AppState>(new AppState(std::move(events)));
  }

  CaptureState capture;
  Locked<AskDictationState> dictation;
  Locked<SoundCheckFields> sound_check;
  Locked<CoachFields> coach;
  Locked<MeetingSlotFields> meeting;
  /// Whether the windows are hidden from screen capture (module `stealth`).
  std::atomic<bool> stealth_enabled{false};

  /// Events to the pages; the one emitter of the application.
  const events::Emitter events;

 private:
  explicit AppState(events::Emitter e) : events(std::move(e)) {}
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace tulor::app

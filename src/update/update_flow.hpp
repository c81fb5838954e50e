#pragma once
// The update flow: check the feed, download, verify, install, report every stage to the windows as
// "update-status", then restart. Only one run at a time; after an install no further run starts.
// The restart waits until no meeting is captured and no question is dictated.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "app/app_state.hpp"
#include "update/updater.hpp"
#include "cmd/commands.hpp"

namespace tulor::update {

struct UpdateStatus {
  std::string stage;  // "checking", "up_to_date", "available", "downloading", "installing", "installed", "error"
  std::string current;
  std::optional<std::string> latest;
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;
  std::uint64_t elapsed_ms = 0;

  OJson to_json() const;
};

/// Sends "update-status" to every window.
void emit_update_status(const app::AppState& state, const UpdateStatus& status);

/// Progress reporting: the first chunk, then every 256 KiB, and the chunk that reaches the total.
class ProgressThrottle {
 public:
  static constexpr std::uint64_t kStep = 262144;
  struct Report {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
  };
  std::optional<Report> on_chunk(std::size_t length, std::optional<std::uint64_t> announced_total);

 private:
  std::uint64_t received_ = 0;
  std::uint64_t last_reported_ = 0;
  std::optional<std::uint64_t> total_;
};

/// Whether an update run is going on, or an update is installed and waits for the restart. One per
/// application (Services.update_guard), shared by the command and the start-up check.
struct RunGuard {
  enum class Phase { Idle, Running, Installed };
  std::atomic<Phase> phase{Phase::Idle};
};

struct UpdateFlowOptions {
  /// Options made without one get a guard of their own.
  std::shared_ptr<RunGuard> guard = std::make_shared<RunGuard>();
  UpdaterConfig updater;
  std::chrono::milliseconds restart_delay{600};
  std::chrono::milliseconds idle_poll{1000};
  /// Ends the application through its exit path and starts it again.
  std::function<void()> restart;
};

/// Options of this build: the configured feed and key, and the shell's restart hook `restart`.
UpdateFlowOptions configured_update_options(std::shared_ptr<RunGuard> guard, std::function<void()> restart);

awaitable<void> run_update_flow(app::AppStatePtr state, UpdateFlowOptions options);
awaitable<void> run_update_flow(app::AppStatePtr state, std::shared_ptr<RunGuard> guard, std::function<void()> restart);

/// The start-up check: waits `delay`, then runs the flow.
awaitable<void> startup_update_check(app::AppStatePtr state, std::shared_ptr<RunGuard> guard, std::function<void()> restart,
                                     std::chrono::milliseconds delay = std::chrono::seconds(3));
awaitable<void> startup_update_check(app::AppStatePtr state, UpdateFlowOptions options, std::chrono::milliseconds delay);

/// Adds this module's commands to the application's command table (called by the composition root).
void add_update_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::update

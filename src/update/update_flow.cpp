/*
 * Takes one update attempt from check to restart request as a coroutine. run_update_flow claims
 * the guard, builds an Updater, and hands its two blocking calls, check and download_and_install,
 * to run_blocking, so the coroutine just waits for them. Progress leaves through
 * emit_update_status, a failure being a status with stage "error" and not an exception. The
 * guard's phase is the state shared between runs: a failed or empty run returns it to Idle, an
 * installed one leaves it at Installed. The start-up variants sleep first and then enter the same
 * flow.
 */
#include "update/update_flow.hpp"

#include <atomic>

#include "core/log.hpp"
#include "app/app_hooks.hpp"
#include "app/restart_when_idle.hpp"
#include "events/events.hpp"

namespace tulor::update {

namespace {

constexpr std::string_view kTarget = "tulor_assistant_lib::update";

// A missing value becomes JSON null, so the payload has the same keys at each stage.
OJson opt_text(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }
OJson opt_num(const std::optional<std::uint64_t>& v) { return v ? OJson(*v) : OJson(nullptr); }

// Restarts on the main thread once no meeting is captured and no question is dictated.
void request_restart(rt::Runtime& runtime, const app::AppStatePtr& state, const std::function<void()>& restart,
                     std::chrono::milliseconds idle_poll) {
  // Calling an empty std::function would throw, so a missing hook ends here with a log line; the
  // installed files stay in place.
  if (!restart) {
    log::warn(kTarget, "no restart available; the update takes effect at the next start");
    return;
  }
  // The callback owns a copy of `restart`, because the reference belongs to the flow's options and
  // the flow may be over before the application is idle.
  app::restart_when_idle(runtime, state, [restart] {
    log::info(kTarget, "restarting to finish the update");
    restart();
  }, idle_poll);
}

}  // namespace

OJson UpdateStatus::to_json() const {
  OJson j = OJson::object();
  j["stage"] = stage;
  j["current"] = current;
  j["latest"] = opt_text(latest);
  j["bytes_downloaded"] = opt_num(bytes_downloaded);
  j["total_bytes"] = opt_num(total_bytes);
  j["error"] = opt_text(error);
  j["elapsed_ms"] = elapsed_ms;
  return j;
}

// Reporting must not decide the outcome: this is also called from inside the download, where an
// exception from the event layer would otherwise break off the install.
void emit_update_status(const app::AppState& state, const UpdateStatus& status) {
  try {
    state.events.emit("update-status", status.to_json());
  } catch (const std::exception& e) {
    log::debug(kTarget, "update-status could not be sent", {{"error", e.what()}});
  }
}

std::optional<ProgressThrottle::Report> ProgressThrottle::on_chunk(std::size_t length,
                                                                   std::optional<std::uint64_t> announced_total) {
  received_ += length;
  // A chunk without an announced total keeps the total learnt earlier.
  if (announced_total) total_ = announced_total;
  // With chunks of 100000 bytes and a total of 450000, reports go out at 100000 (the first), at
  // 400000 (300000 since the last, over the step of 262144) and at 450000 (the total).
  bool report = last_reported_ == 0 || received_ - last_reported_ >= kStep || (total_ && received_ >= *total_);
  if (!report) return std::nullopt;
  last_reported_ = received_;
  return Report{received_, total_};
}

UpdateFlowOptions configured_update_options(std::shared_ptr<RunGuard> guard, std::function<void()> restart) {
  UpdateFlowOptions o;
  o.guard = std::move(guard);
  o.updater = configured_updater();
  o.restart = std::move(restart);
  return o;
}

awaitable<void> run_update_flow(app::AppStatePtr state, UpdateFlowOptions options) {
  using Phase = RunGuard::Phase;
  const std::shared_ptr<RunGuard> guard = options.guard;
  Phase expected = Phase::Idle;
  // Test and claim are one atomic step, so two simultaneous calls cannot both start. On failure
  // `expected` holds the phase that was found, which picks the log text.
  if (!guard->phase.compare_exchange_strong(expected, Phase::Running)) {
    log::info(kTarget, expected == Phase::Installed ? "an update is installed already; waiting for the restart"
                                                   : "an update run is in progress already");
    co_return;
  }
  bool installed = false;
  // Gives the guard back on each way out, exceptions included. It refers to `guard` and
  // `installed`, so both have to be declared before it.
  struct Release {
    RunGuard& guard;
    bool& installed;
    ~Release() { guard.phase = installed ? Phase::Installed : Phase::Idle; }
  } release{*guard, installed};

  const auto start = std::chrono::steady_clock::now();
  const std::string current = options.updater.current_version;
  auto status = [&](std::string stage) {
    UpdateStatus s;
    s.stage = std::move(stage);
    s.current = current;
    s.elapsed_ms = static_cast<std::uint64_t>(rt::ms_since(start));
    return s;
  };

  emit_update_status(*state, status("checking"));
  auto updater = Updater::build(options.updater);
  if (!updater) {
    auto s = status("error");
    s.error = "сервис обновлений недоступен: " + updater.error();
    log::warn(kTarget, "update service unavailable", {{"error", updater.error()}});
    emit_update_status(*state, s);
    co_return;
  }
  // Both jobs capture this pointer, which keeps the updater and its HTTP client alive while they
  // run.
  std::shared_ptr<Updater> up = *updater;
  std::function<Result<std::optional<OfferedUpdate>, ErrorChain>()> check_job = [up] { return up->check(); };
  auto checked = co_await rt::run_blocking(std::move(check_job));
  if (!checked) {
    std::string text;
    for (const auto& t : checked.error().texts) text += (text.empty() ? "" : " → ") + t;
    auto s = status("error");
    s.error = "проверка не удалась: " + text;
    log::warn(kTarget, "update check failed", {{"error", text}});
    emit_update_status(*state, s);
    co_return;
  }
  // Two layers: the Result says whether the check worked, the optional inside it whether there is
  // something newer.
  if (!*checked) {
    log::info(kTarget, "no update available", {{"current", current}});
    emit_update_status(*state, status("up_to_date"));
    co_return;
  }
  const OfferedUpdate offer = **checked;
  auto with_latest = [&](std::string stage) {
    auto s = status(std::move(stage));
    s.latest = offer.version;
    return s;
  };
  log::info(kTarget, "update available", {{"current", current}, {"latest", offer.version}});
  emit_update_status(*state, with_latest("available"));

  const app::AppStatePtr job_state = state;  // a local: the job must not capture the coroutine's parameter
  // `with_latest` refers to locals of this coroutine, so the frame has to outlive the job. The
  // last callback sends "installing" before the signature is verified; a bad signature therefore
  // shows as "installing" followed by "error".
  std::function<Result<void, std::string>()> install_job = [up, offer, with_latest, job_state] {
    ProgressThrottle throttle;
    return up->download_and_install(
        offer,
        [&](std::size_t len, std::optional<std::uint64_t> total) {
          if (auto r = throttle.on_chunk(len, total)) {
            auto s = with_latest("downloading");
            s.bytes_downloaded = r->received;
            s.total_bytes = r->total;
            emit_update_status(*job_state, s);
          }
        },
        [&] { emit_update_status(*job_state, with_latest("installing")); });
  };
  auto result = co_await rt::run_blocking(std::move(install_job));
  if (!result) {
    auto s = with_latest("error");
    s.error = "установка не удалась: " + result.error();
    log::warn(kTarget, "update install failed", {{"error", result.error()}});
    emit_update_status(*state, s);
    co_return;
  }
  // Set before the next suspension, so that even a run cancelled during the delay leaves the guard
  // at Installed.
  installed = true;
  log::info(kTarget, "update installed", {{"version", offer.version}});
  emit_update_status(*state, with_latest("installed"));

  // The guard still reads Running during this wait and becomes Installed when the coroutine ends.
  co_await rt::sleep_for(options.restart_delay);
  const auto here = co_await asio::this_coro::executor;
  rt::Runtime& runtime = rt::Runtime::of(here);
  request_restart(runtime, state, options.restart, options.idle_poll);
}

awaitable<void> run_update_flow(app::AppStatePtr state, std::shared_ptr<RunGuard> guard, std::function<void()> restart) {
  co_await run_update_flow(std::move(state), configured_update_options(std::move(guard), std::move(restart)));
}

awaitable<void> startup_update_check(app::AppStatePtr state, std::shared_ptr<RunGuard> guard, std::function<void()> restart,
                                     std::chrono::milliseconds delay) {
  // The guard is not claimed until the delay is over. A run requested meanwhile goes first, and if
  // it is still busy by then, this one logs that and ends.
  co_await rt::sleep_for(delay);
  co_await run_update_flow(std::move(state), std::move(guard), std::move(restart));
}

awaitable<void> startup_update_check(app::AppStatePtr state, UpdateFlowOptions options, std::chrono::milliseconds delay) {
  co_await rt::sleep_for(delay);
  co_await run_update_flow(std::move(state), std::move(options));
}


}  // namespace tulor::update

/*
 * Runs a live capture of the microphone and, when available, the system sound, with one pipeline
 * per channel. A start claims the shared capture state, waits for the drains of earlier runs,
 * opens the sources, spawns the pipelines and then publishes the status together with the handles
 * that stop the run. A stop takes those handles out, fires them and waits until the pipelines
 * acknowledge their drains. Pause and mute only flip shared flags, so the sources stay open. State
 * is changed under the capture lock, while status events are emitted after it is released.
 */
#include "capture/capture.hpp"
#include "app/services.hpp"

#include <unistd.h>

#include <mutex>
#include <variant>

#include "audio/mic_capture.hpp"
#include "audio/loopback_capture.hpp"
#include "audio/model_path.hpp"
#include "audio/vad.hpp"
#include "core/log.hpp"
#include "cmd/commands.hpp"
#include "platform/audio/audio_system.hpp"
#include "quick_settings/quick_settings.hpp"
#include "core/log_texts.hpp"

namespace tulor::capture {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::capture";

// Empties the optional after the request, so firing it again does nothing.
void fire(std::optional<StopSender>& tx) {
  if (!tx) return;
  (void)tx->request_stop();
  tx.reset();
}

// Turns the run's single pipeline stop into one per channel. It owns both senders for as long as
// it waits, so the pipelines do not see a dropped sender before the run is told to stop.
awaitable<void> fan_out_shutdown(StopReceiver trigger, StopSender mic, std::optional<StopSender> loopback) {
  (void)co_await trigger.wait();  // fired, or its sender dropped: either way the run is over
  (void)mic.request_stop();
  if (loopback) (void)loopback->request_stop();
}

// Joins the pipelines one after another, although they run side by side. A false result or an
// exception makes the acknowledgement false, but the remaining pipelines are still joined, so the
// answer is sent after the last one has ended.
awaitable<void> watch_pipeline_drains(std::vector<rt::JoinHandle<bool>> pipelines, Sender<bool> ack) {
  bool ok = true;
  for (auto& p : pipelines) {
    try {
      if (!co_await p.join()) ok = false;
    } catch (const std::exception& e) {
      ok = false;
      log::warn(kTarget, "capture pipeline task failed", {{"error", e.what()}});
    }
  }
  (void)ack.try_send(ok);
}

awaitable<void> end_aec_warmup(app::AppStatePtr state, std::chrono::milliseconds warmup) {
  co_await rt::sleep_for(warmup);
  std::optional<app::CaptureStatus> copy;
  {
    // The status is copied under the lock and emitted after it; when no capture is running by now,
    // nothing is changed or sent.
    auto g = state->capture.lock();
    if (g->status.running) {
      g->status.warming_up = false;
      copy = g->status;
    }
  }
  if (copy) emit_capture_status(*state, *copy);
}

// Awaits every acknowledgement; true when all said true.
awaitable<bool> await_acks(std::vector<Receiver<bool>> acks) {
  bool all = true;
  for (auto& a : acks) {
    auto v = co_await a.wait();
    // A sender that went away without answering counts as a no. The loop still waits for the
    // others, and an empty list yields true, so a first start has nothing to report.
    if (!v || !*v) all = false;
  }
  co_return all;
}

}  // namespace

OJson capture_status_to_json(const app::CaptureStatus& s) { return s.to_json(); }

// Swallows what the emit throws, so that a failed event cannot break off a start or stop halfway
// through its state changes.
void emit_capture_status(const app::AppState& state, const app::CaptureStatus& s) {
  try {
    state.events.emit("capture-status", capture_status_to_json(s));
  } catch (...) {
    // a failed emit is ignored
  }
}

// Signals the stop and returns without waiting for the drains; their acknowledgements stay in
// `drain_acks` for the next start or stop to collect. With no run under way it still resets the
// status, cancels a streaming answer and emits. `error` is the text shown with the stopped status,
// absent for an ordinary stop.
void stop_capture_inner(const app::AppStatePtr& state, std::optional<std::string> error) {
  std::optional<app::CaptureRunStops> run;
  std::optional<StopSender> coach;
  {
    auto g = state->capture.lock();
    g->stop_requested = true;
    // Taking the handles out under the lock lets just one of two concurrent stops fire them. The
    // reset is needed because a moved-from optional still holds a value.
    run = std::move(g->run);
    g->run.reset();
  }
  {
    auto g = state->coach.lock();
    coach = std::move(g->answer_cancel);
    g->answer_cancel.reset();
  }
  coach.reset();  // dropping the handle cancels a streaming answer
  if (run) {
    (void)run->pipelines.request_stop();
    (void)run->mic.request_stop();
    fire(run->loopback);
    (void)run->duration_cap.request_stop();
    run.reset();
  }
  app::CaptureStatus stopped;
  stopped.error = std::move(error);
  {
    auto g = state->capture.lock();
    g->status = stopped;
    // Clears the pause along with the status, so the flag and `status.paused` do not disagree
    // after a stop.
    state->capture.paused->store(false);
  }
  emit_capture_status(*state, stopped);
}

// The caller holds the capture lock that guards `f`. The atomic flag is what the pipelines share,
// and the status field is what the page sees, so both must change together. Pausing also ends the
// warm-up display, and resuming does not bring it back.
Result<app::CaptureStatus, std::string> set_paused(app::CaptureFields& f, app::CaptureState& state, bool paused) {
  if (!f.status.running) return unexpected(std::string(kNotRunning));
  state.paused->store(paused);
  f.status.paused = paused;
  if (paused) f.status.warming_up = false;
  return f.status;
}

OJson pause_capture(const app::AppStatePtr& state, bool paused) {
  // A placeholder that is overwritten under the lock; the throw, the log line and the event then
  // come after the lock is released.
  Result<app::CaptureStatus, std::string> r = unexpected(std::string());
  {
    auto g = state->capture.lock();
    r = set_paused(*g, state->capture, paused);
  }
  if (!r) throw cmd::CommandError(r.error());
  log::info(kTarget, paused ? "capture paused without restarting audio sources" : "capture resumed on existing audio sources");
  emit_capture_status(*state, *r);
  return capture_status_to_json(*r);
}

// Works without a running capture too, but start_capture sets both mute flags back to false, so a
// mute made beforehand does not carry into the new run.
void set_muted(const app::AppStatePtr& state, bool mic, bool muted) {
  log::info(kTarget, mic ? "set_mic_muted invoked" : "set_loopback_muted invoked", {{"muted", muted}});
  auto g = state->capture.lock();
  (mic ? state->capture.mic_muted : state->capture.loopback_muted)->store(muted);
}

// Brings the request into the range 1 to MAX_CAP_SECONDS: none gives the default, 0 gives 1, and
// anything above the maximum gives the maximum.
std::uint64_t cap_seconds_for(std::optional<std::uint64_t> requested) {
  if (!requested) return DEFAULT_CAP_SECONDS;
  if (*requested == 0) return 1;
  return std::min(*requested, MAX_CAP_SECONDS);
}

std::string cap_text(std::uint64_t cap_seconds) {
  // Whole minutes, rounded down: 5400 seconds gives 90, and 90 seconds gives 1.
  return "Достигнут лимит длительности (" + std::to_string(cap_seconds / 60) + " мин) — захват остановлен";
}

// Counts down capture time that was not paused, so a cap of 3600 seconds with a 10-minute pause
// ends the run about 70 minutes after its start. The pause flag is read once per tick, so a whole
// slice is either counted or left out, and the cap is accurate to about one tick.
awaitable<void> run_duration_cap(app::AppStatePtr state, std::uint64_t cap_seconds, StopReceiver cancel,
                                 std::chrono::milliseconds tick) {
  using clock = std::chrono::steady_clock;
  auto remaining = std::chrono::duration_cast<clock::duration>(std::chrono::seconds(cap_seconds));
  auto last = clock::now();
  auto next = last + tick;
  while (true) {
    auto r = co_await cancel.wait_for(next - clock::now());
    if (r) co_return;  // cancelled: fired or its sender dropped
    next += tick;
    // With a tick of 1 s and a wake-up 5 s late, the next tick is due 1 s from now instead of
    // several firing in a row. The late time is not lost, since `elapsed` is measured from the
    // last tick.
    if (next < clock::now()) next = clock::now() + tick;  // missed ticks are skipped
    const auto now = clock::now();
    const auto elapsed = now > last ? now - last : clock::duration::zero();
    // Moved forward before the pause check, so that paused time is dropped and not charged in one
    // lump on resuming.
    last = now;
    {
      // A run that ended without a teardown (both sources lost) takes its cap with it, so that the
      // cap never fires into a later run or cancels an unrelated answer.
      auto g = state->capture.lock();
      if (!g->status.running) co_return;
    }
    if (state->capture.paused->load()) continue;
    // Clamped at zero, so a slice longer than what is left cannot make the remainder negative.
    remaining = elapsed >= remaining ? clock::duration::zero() : remaining - elapsed;
    if (remaining > clock::duration::zero()) continue;
    log::warn(kTarget, "capture duration cap reached — auto-stop (COST-02)", {{"cap_seconds", cap_seconds}});
    // The lock taken above is already released here, as this call takes it again. It also signals
    // this task's own cancel, which has no effect because the task returns next.
    stop_capture_inner(state, cap_text(cap_seconds));
    co_return;
  }
}

namespace {
// Claims the start (refused while a dictation runs or a start or stop is under way) and takes the
// acknowledgements of earlier runs; a running capture's status instead when one runs.
std::variant<std::vector<Receiver<bool>>, app::CaptureStatus> claim_start(app::AppState& state) {
  // The dictation state is locked while the capture lock is held; code that needs both must take
  // them in this order to avoid a deadlock.
  auto g = state.capture.lock();
  if (state.dictation.lock()->phase != app::AskDictationState::Phase::Idle) throw cmd::CommandError(kDictationFirst);
  if (g->stop_or_start_in_progress) throw cmd::CommandError(kInProgress);
  // Returns before the claim flag is set, so a caller that gets a status has no claim to release.
  if (g->status.running) return g->status;
  // Keeps other starts and stops out while start_capture is suspended with no lock held. It is
  // cleared when the run is published, or by start_mic when the microphone fails.
  g->stop_or_start_in_progress = true;
  std::vector<Receiver<bool>> old_acks = std::move(g->drain_acks);
  g->drain_acks.clear();
  return old_acks;
}

// The automatic gain setting of the quick settings (on when they cannot be read).
awaitable<bool> load_agc_setting(std::shared_ptr<quick_settings::SettingsFile> given) {
  auto file = given ? given : std::make_shared<quick_settings::SettingsFile>();
  auto load = [file] { return quick_settings::load_quick_settings(*file); };
  auto settings = co_await rt::run_blocking(std::move(load));
  co_return settings ? settings->agc : true;
}

audio::MicCapture start_mic(app::AppState& state, const RunOptions& options, const std::optional<std::string>& mic_name,
                            const std::optional<std::string>& loopback_name) {
  log::info(kTarget, "start_capture: calling MicCapture::start", {{"mic_name", mic_name}, {"loopback_name", loopback_name}});
  auto mic = audio::MicCapture::start(options.audio, mic_name);
  if (!mic) {
    log::error(kTarget, "start_capture: MicCapture::start FAILED", {{"error", mic.error().plain()}, {"error_debug", mic.error().full()}});
    // Gives back the claim before throwing; otherwise each later start or stop would be refused as
    // already in progress.
    state.capture.lock()->stop_or_start_in_progress = false;
    throw cmd::CommandError("микрофон не запустился: " + mic.error().plain());
  }
  log::info(kTarget, "mic ready", {{"device", mic->device_name}, {"rate", mic->sample_rate}, {"channels", mic->channels}});
  return std::move(*mic);
}

// The system sound; a run goes on without it when it fails.
awaitable<std::optional<audio::LoopbackCapture>> start_loopback(std::shared_ptr<platform::audio::AudioSystem> sys,
                                                               audio::LoopbackTiming timing) {
  // The set-up blocks until the sound server answers (bounded): keep it off the runtime's workers.
  // Copies first: the closure handed to run_blocking never captures a coroutine parameter.
  auto sys_copy = sys;
  const audio::LoopbackTiming timing_copy = timing;
  auto start = [sys_copy, timing_copy] { return audio::LoopbackCapture::start(sys_copy, timing_copy); };
  auto loopback = co_await rt::run_blocking(std::move(start));
  if (!loopback) {
    log::warn(kTarget,
              "loopback init FAILED — «Собеседник» распознаваться не будет (проверьте, что звуковой сервер отдаёт монитор вывода)",
              {{"error", loopback.error().plain()}, {"error_debug", loopback.error().full()}});
    // An empty result leads to a run with the microphone alone: no second pipeline, no echo
    // canceller, and `loopback_ok` false.
    co_return std::nullopt;
  }
  log::info(kTarget, "loopback ready",
            {{"device", loopback->device_name}, {"rate", loopback->sample_rate}, {"channels", loopback->channels}});
  co_return std::move(*loopback);
}

// The run's tasks: one pipeline per channel, the stop relay to them and the watcher of their
// drains. Returns the relay's stop and the drains' acknowledgement.
std::pair<StopSender, Receiver<bool>> spawn_pipelines(rt::Runtime& runtime, const app::AppStatePtr& state,
                                                      const RunOptions& options, audio::MicCapture& mic,
                                                      std::optional<audio::LoopbackCapture>& loopback,
                                                      std::shared_ptr<audio::EchoCanceller> aec,
                                                      std::shared_ptr<audio::VadModels> vad,
                                                      std::optional<std::filesystem::path> model,
                                                      std::optional<std::string> meeting_id, bool agc) {
  // Builds the inputs of one pipeline: channel 0 is the microphone, channel 1 the system sound.
  // The mute and pause flags are the state's own shared objects, not copies of their values, which
  // is how a change reaches a running pipeline. The lambda captures by reference and must not
  // outlive this function.
  auto make_inputs = [&](std::uint8_t channel, Receiver<audio::SampleBlock> rx, std::uint32_t rate, std::uint16_t ch,
                         StopReceiver shutdown) {
    PipelineInputs in;
    in.state = state;
    in.channel = channel;
    in.frames_rx = std::move(rx);
    in.sample_rate = rate;
    in.channels = ch;
    in.muted = channel == 0 ? state->capture.mic_muted : state->capture.loopback_muted;
    in.paused = state->capture.paused;
    in.aec = aec;
    in.vad_model = model;
    in.vad_models = vad;
    in.meeting_id = meeting_id;
    // Gain control is on only when both the user's setting and the run options allow it.
    in.agc = agc && options.agc;
    in.transcribe = options.transcribe;
    in.shutdown_rx = std::move(shutdown);
    in.start_session = options.start_session;
    in.timings = options.timings;
    return in;
  };
  auto [mic_shut_tx, mic_shut_rx] = make_stop();
  std::vector<rt::JoinHandle<bool>> pipelines;
  pipelines.push_back(rt::spawn(runtime, run_capture_pipeline(
      make_inputs(0, std::move(mic.frames_rx), mic.sample_rate, mic.channels, std::move(mic_shut_rx)))));
  std::optional<StopSender> lb_shut_tx;
  if (loopback) {
    auto [tx, rx] = make_stop();
    lb_shut_tx = std::move(tx);
    pipelines.push_back(rt::spawn(runtime, run_capture_pipeline(
        make_inputs(1, std::move(loopback->frames_rx), loopback->sample_rate, loopback->channels, std::move(rx)))));
  }
  auto [relay_tx, relay_rx] = make_stop();
  // The relay takes over both channel senders, so the caller keeps a single handle, `relay_tx`, to
  // stop however many pipelines there are.
  rt::detach(runtime, fan_out_shutdown(std::move(relay_rx), std::move(mic_shut_tx), std::move(lb_shut_tx)), "capture stop relay");
  auto [ack_tx, ack_rx] = OneShot<bool>::make();
  rt::detach(runtime, watch_pipeline_drains(std::move(pipelines), std::move(ack_tx)), "capture drain watcher");
  return {std::move(relay_tx), std::move(ack_rx)};
}
}  // namespace

// The microphone is required and its failure throws, while the system sound is optional. The run
// becomes visible to other commands only near the end, when its status and stop handles are stored
// together.
awaitable<app::CaptureStatus> start_capture(app::AppStatePtr state, std::optional<std::string> mic_name,
                                       std::optional<std::string> loopback_name, std::optional<std::uint64_t> cap_arg,
                                       RunOptions options) {
  platform::audio::given(options.audio, "start_capture");
  auto claim = claim_start(*state);
  // A second start while a capture runs is answered with the current status; its device names and
  // cap are ignored.
  if (auto* running = std::get_if<app::CaptureStatus>(&claim)) co_return *running;
  // Waits for the earlier pipelines to finish before new sources are opened. A failed drain is
  // only logged and does not block the restart.
  if (!co_await await_acks(std::move(std::get<0>(claim))))
    log::warn(kTarget, "start_capture: explicit restart acknowledges the previous failed transcript drain");
  {
    auto g = state->capture.lock();
    state->capture.mic_muted->store(false);
    state->capture.loopback_muted->store(false);
    state->capture.paused->store(false);
  }
  // Read once, so the whole run stays with this meeting even if the current meeting changes later.
  const std::optional<std::string> meeting_id = state->meeting.lock()->current_meeting_id;
  const bool agc = co_await load_agc_setting(options.settings);
  auto vad = options.vad ? options.vad : std::make_shared<audio::VadModels>();
  const auto model = vad->finder.find();

  auto mic = start_mic(*state, options, mic_name, loopback_name);
  auto loopback = co_await start_loopback(options.audio, options.loopback);
  const bool have_loopback = loopback.has_value();
  // Cleared before the pipelines are spawned, so they do not start under the flag left by the
  // previous stop.
  state->capture.lock()->stop_requested = false;
  std::shared_ptr<audio::EchoCanceller> aec;
  // Echo cancelling needs the system sound as its reference, so without loopback `aec` stays null
  // and the run has no warm-up phase.
  if (have_loopback) aec = audio::build_echo_canceller(options.aec);

  const auto here = co_await asio::this_coro::executor;
  rt::Runtime& runtime = rt::Runtime::of(here);
  auto [relay_tx, ack_rx] = spawn_pipelines(runtime, state, options, mic, loopback, aec, vad, model, meeting_id, agc);

  const auto cap = cap_seconds_for(cap_arg);
  auto [cap_tx, cap_rx] = make_stop();
  app::CaptureStatus status;
  status.running = true;
  status.mic_ok = true;
  status.loopback_ok = have_loopback;
  status.warming_up = static_cast<bool>(aec);
  app::CaptureRunStops stops{std::move(relay_tx), std::move(mic.stop_tx), std::nullopt, std::move(cap_tx)};
  if (have_loopback) stops.loopback = std::move(loopback->stop_tx);
  {
    // One critical section for all of this: once the claim is released, a stop can come in at
    // once, and it must find the stop handles and the acknowledgement already in place.
    auto g = state->capture.lock();
    g->status = status;
    g->stop_or_start_in_progress = false;
    g->run = std::move(stops);
    g->drain_acks.push_back(std::move(ack_rx));
    g->drain_failed = false;
  }
  emit_capture_status(*state, status);
  // Both tasks are started after the status is published, because each looks at `status.running`
  // and would do nothing or quit if it were still false.
  if (aec) rt::detach(runtime, end_aec_warmup(state, options.timings.aec_warmup), "aec warm-up end");
  rt::detach(runtime, run_duration_cap(state, cap, std::move(cap_rx)), "capture duration cap");
  co_return status;
}

// Claims the state, signals the stop, then waits for the drains with the lock released. Stopping
// when nothing runs is allowed: with no acknowledgements pending and no earlier failure it counts
// as confirmed.
awaitable<app::CaptureStatus> stop_capture(app::AppStatePtr state) {
  {
    auto g = state->capture.lock();
    if (g->stop_or_start_in_progress) throw cmd::CommandError(kInProgress);
    g->stop_or_start_in_progress = true;
  }
  stop_capture_inner(state, std::nullopt);
  std::vector<Receiver<bool>> acks;
  bool failed_before;
  {
    auto g = state->capture.lock();
    // This can include the acknowledgement of a run the duration cap already ended, so a stop made
    // after that still confirms its transcript.
    acks = std::move(g->drain_acks);
    g->drain_acks.clear();
    failed_before = g->drain_failed;
  }
  bool confirmed = false;
  // An earlier unconfirmed drain stays on record until a start succeeds; until then a stop reports
  // it again without waiting.
  if (!failed_before) confirmed = co_await await_acks(std::move(acks));
  {
    auto g = state->capture.lock();
    g->stop_or_start_in_progress = false;
    if (!confirmed) g->drain_failed = true;
  }
  if (!confirmed) log::warn(kTarget, log::texts::kTranscriptNotAcknowledged);
  app::CaptureStatus s;
  // This error goes back to the caller only; the stopped event was emitted by stop_capture_inner
  // before the drains were awaited.
  if (!confirmed) s.error = kUnconfirmed;
  co_return s;
}

SessionStarter signed_in_session_starter(std::shared_ptr<auth::Auth> auth, stt::Settings settings) {
  // One TLS context for every session these start: the trusted roots are read once.
  return [auth, settings, tls = ws::make_tls_context()](const rt::Runtime& runtime, stt::SessionConfig cfg) {
    stt::SessionOptions options;
    options.tuning = settings.for_channel(cfg.channel);
    // Handed over as a callback, not as a token string, so a session can ask for a current token
    // at the time it needs one.
    options.tokens = [auth] { return auth->get_access_token(); };
    options.http = auth->shared_http_client();
    options.tls = tls;
    return stt::start_session(runtime, std::move(cfg), std::move(options));
  };
}

void add_capture_commands(cmd::CommandTable& table, const app::Services& services) {
  using namespace tulor::cmd;
  // Values given in the capture options win; only the gaps are filled from the services. The
  // finished set is copied into the start command, so later changes to `services` do not replace
  // what it holds.
  RunOptions run_options = app::options_or_default(services.capture);
  if (!run_options.start_session)
    run_options.start_session = signed_in_session_starter(services.auth, run_options.stt_settings);
  if (!run_options.audio) run_options.audio = services.audio;
  if (!run_options.vad) run_options.vad = services.vad;
  if (!run_options.settings) run_options.settings = services.quick_settings;
  table.add(std::vector<cmd::Command>{
      Command{"start_capture",
              {ArgSpec{"micName", ArgType::Text, true}, ArgSpec{"loopbackName", ArgType::Text, true},
               ArgSpec{"capSeconds", ArgType::U64, true}},
              AsyncBody([options = run_options](CallContext ctx, Args a) -> awaitable<OJson> {
                auto s = co_await start_capture(ctx.state, a.opt<std::string>("micName"), a.opt<std::string>("loopbackName"),
                                                a.opt<std::uint64_t>("capSeconds"), options);
                co_return capture_status_to_json(s);
              })},
      Command{"stop_capture", {}, AsyncBody([](CallContext ctx, Args) -> awaitable<OJson> {
                co_return capture_status_to_json(co_await stop_capture(ctx.state));
              })},
      Command{"pause_capture", {}, SyncBody([](CallContext& ctx, const Args&) { return pause_capture(ctx.state, true); })},
      Command{"resume_capture", {}, SyncBody([](CallContext& ctx, const Args&) { return pause_capture(ctx.state, false); })},
      Command{"set_mic_muted", {ArgSpec{"muted", ArgType::Bool}}, SyncBody([](CallContext& ctx, const Args& a) -> OJson {
                set_muted(ctx.state, true, a.get<bool>("muted"));
                return nullptr;
              })},
      Command{"set_loopback_muted", {ArgSpec{"muted", ArgType::Bool}},
              SyncBody([](CallContext& ctx, const Args& a) -> OJson {
                set_muted(ctx.state, false, a.get<bool>("muted"));
                return nullptr;
              })},
      Command{"get_status", {}, AsyncBody([](CallContext ctx, Args) -> awaitable<OJson> {
                app::CaptureStatus s;
                {
                  // The copy keeps the lock short: it is released before the status is turned into
                  // JSON.
                  auto g = ctx.state->capture.lock();
                  s = g->status;
                }
                co_return capture_status_to_json(s);
              })},
  });
}

}  // namespace tulor::capture

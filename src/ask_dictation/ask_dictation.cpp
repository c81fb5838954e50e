#include "ask_dictation/ask_dictation.hpp"
#include "app/services.hpp"

#include <cmath>
#include <mutex>
#include <random>

#include "audio/mic_capture.hpp"
#include "audio/chain.hpp"
#include "core/log.hpp"
#include "capture/capture.hpp"
#include "cmd/commands.hpp"
#include "platform/audio/audio_system.hpp"
#include "events/events.hpp"
#include "quick_settings/quick_settings.hpp"
#include "core/log_texts.hpp"

namespace tulor::ask_dictation {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::ask_dictation";
using Phase = app::AskDictationState::Phase;
using stt::AudioChunk;
using stt::AudioFrame;

constexpr const char* kMicFailed = "Не удалось запустить микрофон. Проверьте разрешение в настройках системы.";

std::int16_t block_peak(const audio::SampleBlock& block) {
  float peak = 0.0f;
  for (float v : block)
    if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
  return static_cast<std::int16_t>(std::clamp(peak * 32767.0f, 0.0f, 32767.0f));
}

enum class Wake { Stop, Deadline, Block, SourceEnd, SessionEnd, None };

using clock = std::chrono::steady_clock;
using SessionOutcome = rt::JoinHandle<stt::SessionResult>::Outcome;

// One dictation: what its steps share. Lives in run_ask_dictation's frame; the steps that wait are
// coroutines given it by reference and awaited there. Everything the dictation waits for rings
// `wake`: the stop, the microphone (through its queue), the session's end (its outcome arrives on
// `session_end`) and the time limits.
struct DictationRun {
  DictationRun(app::AppStatePtr s, std::uint64_t g, Receiver<audio::SampleBlock> f, StopReceiver stop, Timings t,
               asio::any_io_executor e)
      : state(std::move(s)), generation(g), frames(std::move(f)), stop_rx(std::move(stop)), T(t), ex(std::move(e)) {}

  app::AppStatePtr state;
  std::uint64_t generation;
  Receiver<audio::SampleBlock> frames;
  StopReceiver stop_rx;
  Timings T;
  asio::any_io_executor ex;
  std::optional<Sender<AudioFrame>> tx;
  std::shared_ptr<rt::JoinHandle<stt::SessionResult>> session;
  Wakeup wake;
  Receiver<SessionOutcome> session_end;
  std::optional<SessionOutcome> ended;
  std::optional<audio::AudioChain> chain;
  clock::time_point started_at;
  clock::time_point deadline;
  std::minstd_rand rng;
  std::optional<audio::SampleBlock> pending_block;

  bool stop_fired() const { return stop_rx.stop_requested(); }
  bool session_done() {
    if (!ended) {
      std::optional<SessionOutcome> o;
      if (session_end.try_recv(o) == Receiver<SessionOutcome>::TryResult::Item) ended = std::move(o);
    }
    return ended.has_value();
  }
  bool session_ok() const { return ended && std::holds_alternative<stt::SessionResult>(*ended) && std::get<0>(*ended).has_value(); }
  // Rings `wake` at `t`, for as long as the timer lives.
  void ring_at(asio::steady_timer& timer, clock::time_point t) const {
    timer.expires_at(t);
    timer.async_wait([w = wake](boost::system::error_code ec) {
      if (!ec) w.ring();
    });
  }
};

// Opens the dictation's own speech-to-text session (no meeting id) and joins it in a small task
// that hands its outcome over and rings.
void open_session(DictationRun& run, rt::Runtime& runtime, const capture::SessionStarter& given) {
  stt::SessionConfig cfg;
  cfg.meeting_id = std::nullopt;
  cfg.channel = 0;
  cfg.event_name = stt::kDictationDeltaEvent;
  cfg.events = run.state->events;
  const auto start_session = given ? given : capture::default_session_starter();
  auto [tx_raw, session_raw] = start_session(runtime, std::move(cfg));
  run.tx.emplace(std::move(tx_raw));
  run.session = std::make_shared<rt::JoinHandle<stt::SessionResult>>(std::move(session_raw));
  run.stop_rx.wake_on_stop(run.wake);
  auto session_end_pair = OneShot<SessionOutcome>::make();
  run.session_end = std::move(session_end_pair.second);
  rt::detach(
      runtime,
      [](std::shared_ptr<rt::JoinHandle<stt::SessionResult>> h, Sender<SessionOutcome> tx, Wakeup w) -> awaitable<void> {
        try {
          auto r = co_await h->join();
          tx.try_send(SessionOutcome(std::in_place_index<0>, std::move(r)));
        } catch (...) {
          tx.try_send(SessionOutcome(std::in_place_index<1>, std::current_exception()));
        }
        w.ring();
      }(run.session, std::move(session_end_pair.first), run.wake),
      "dictation session join");
}

// Sends `frame`, waiting for room while still obeying the stop signal and the deadline (or, given
// `give_up`, only that). Returns the reason it gave up, or None once the frame was accepted.
awaitable<Wake> send_waiting(DictationRun& run, const AudioFrame& frame, std::optional<clock::time_point> give_up) {
  asio::steady_timer give_up_timer(run.ex);
  if (give_up) run.ring_at(give_up_timer, *give_up);
  while (true) {
    if (run.tx->try_send(frame)) co_return Wake::None;
    if (give_up && clock::now() >= *give_up) co_return Wake::Deadline;
    if (!give_up) {
      if (run.stop_fired()) co_return Wake::Stop;
      if (clock::now() >= run.deadline) co_return Wake::Deadline;
    }
    if (run.session_done()) co_return Wake::SessionEnd;  // the session released its queue
    auto sent = co_await send_or_wake(*run.tx, frame, run.wake);
    if (sent && *sent) co_return Wake::None;
    if (sent) co_await run.wake.wait();  // the session let go of its queue: its end rings soon
  }
}

// What is ready now, without waiting. Among the deadline, the microphone and the session none has
// priority.
Wake ready_now(DictationRun& run) {
  Wake w = Wake::None;
  const int first = static_cast<int>(run.rng() % 3);
  for (int k = 0; k < 3 && w == Wake::None; ++k) {
    switch ((first + k) % 3) {
      case 0:
        if (clock::now() >= run.deadline) w = Wake::Deadline;
        break;
      case 1: {
        std::optional<audio::SampleBlock> b;
        auto r = run.frames.try_recv(b);
        if (r == Receiver<audio::SampleBlock>::TryResult::Item) {
          run.pending_block = std::move(b);
          w = Wake::Block;
        } else if (r == Receiver<audio::SampleBlock>::TryResult::Closed) {
          w = Wake::SourceEnd;
        }
        break;
      }
      case 2:
        if (run.session_done()) w = Wake::SessionEnd;
        break;
    }
  }
  return w;
}

// The next thing that happened: the stop first, then whatever is ready, else a wait for a block
// or a ring (None: something rang, look again).
awaitable<Wake> next_wake(DictationRun& run) {
  if (run.stop_fired()) co_return Wake::Stop;
  const Wake ready = ready_now(run);
  if (ready != Wake::None) co_return ready;
  auto r = co_await wait_or_wake(run.frames, run.wake);
  if (!r) co_return Wake::None;
  Wake w = Wake::Block;
  if (!*r)
    w = Wake::SourceEnd;
  else
    run.pending_block = std::move(**r);
  if (run.stop_fired()) w = Wake::Stop;  // a stop that came with the block wins
  co_return w;
}

// The pending block through the chain; a completed chunk goes to the session (None: sent or
// nothing to send yet).
awaitable<Wake> send_block(DictationRun& run) {
  auto& block = *run.pending_block;
  const auto peak = block_peak(block);
  auto cut = run.chain->finish(run.chain->convert(block));
  run.pending_block.reset();
  if (!cut) co_return Wake::None;
  AudioChunk c;
  c.pcm = std::move(cut->pcm);
  c.raw_peak = peak;
  c.speech_verdict = stt::SpeechVerdict::NoVerdict;
  co_return co_await send_waiting(run, AudioFrame(std::move(c)), std::nullopt);
}

// The session ended before the dictation did: say so, without winding up.
void end_early(DictationRun& run) {
  const std::string text = run.session_ok() ? "Распознавание речи завершилось раньше времени." : "Не удалось распознать речь.";
  clear_ask_dictation(run.state, run.generation);
  emit_ask_dictation_status(*run.state, "error", text);
}

// The last partial chunk (bounded), the session's end (bounded; aborted after), the log line, the
// slot cleared and the last status.
awaitable<void> wind_up(DictationRun& run, bool manual, std::optional<std::string> error_text) {
  if (auto rest = run.chain->take_rest(); rest && !run.session_done()) {
    AudioChunk c;
    c.pcm = std::move(rest->pcm);
    c.raw_peak = 0;
    c.speech_verdict = stt::SpeechVerdict::NoVerdict;
    (void)co_await send_waiting(run, AudioFrame(std::move(c)), clock::now() + run.T.last_chunk_wait);  // outcome ignored
  }
  run.tx.reset();
  const auto until = clock::now() + run.T.final_wait;
  while (true) {
    if (run.session_done() || clock::now() >= until) break;
    (void)co_await run.wake.wait_until(until);
  }
  bool ok = false;
  if (run.ended) {
    ok = run.session_ok();
  } else {
    run.session->abort();
    (void)co_await run.session_end.wait();  // the task must have ended before its handle goes
  }
  if (!ok && !error_text) error_text = "Не удалось завершить распознавание речи.";
  std::string reason = "None";
  if (manual)
    reason = "Some(Manual)";
  else if (clock::now() - run.started_at >= run.T.limit)
    reason = "Some(Timeout)";
  log::info(kTarget, log::texts::kDictationStopped, {{"reason", log::Formatted{reason}}});
  clear_ask_dictation(run.state, run.generation);
  if (error_text)
    emit_ask_dictation_status(*run.state, "error", error_text);
  else
    emit_ask_dictation_status(*run.state, "idle", std::nullopt);
}

awaitable<void> run_ask_dictation(app::AppStatePtr state, std::uint64_t generation, Receiver<audio::SampleBlock> frames,
                                  std::uint32_t rate, std::uint16_t channels, StopReceiver stop_rx, Options options) {
  const auto ex = co_await asio::this_coro::executor;
  DictationRun run(std::move(state), generation, std::move(frames), std::move(stop_rx), options.timings, ex);
  open_session(run, rt::Runtime::of(ex), options.start_session);
  // Dictation needs no echo canceller, detector or gain: the chain only resamples and cuts chunks.
  audio::ChainConfig chain_cfg;
  chain_cfg.rate = rate;
  chain_cfg.channels = channels;
  run.chain.emplace(std::move(chain_cfg));
  run.started_at = clock::now();
  run.deadline = run.started_at + run.T.limit;
  run.rng.seed(static_cast<unsigned>(run.started_at.time_since_epoch().count()));
  asio::steady_timer limit_timer(ex);
  run.ring_at(limit_timer, run.deadline);

  bool manual = false;
  std::optional<std::string> error_text;
  while (true) {
    Wake w = co_await next_wake(run);
    if (w == Wake::None) continue;
    if (w == Wake::SessionEnd) {
      end_early(run);
      co_return;
    }
    if (w == Wake::Block) {
      w = co_await send_block(run);
      if (w == Wake::None) continue;
      if (w == Wake::SessionEnd) error_text = "Распознавание речи остановилось.";
    }
    if (w == Wake::Stop) manual = true;
    if (w == Wake::SourceEnd) error_text = "Микрофон перестал передавать звук.";
    break;
  }
  co_await wind_up(run, manual, std::move(error_text));
}
}  // namespace


void emit_ask_dictation_status(const app::AppState& state, const std::string& st, const std::optional<std::string>& error) {
  OJson p = OJson::object();
  p["state"] = st;
  p["error"] = error ? OJson(*error) : OJson(nullptr);
  try {
    state.events.emit("ask-dictation-status", p);
  } catch (...) {
  }
}

void clear_ask_dictation(const app::AppStatePtr& state, std::uint64_t generation) {
  auto slot = state->dictation.lock();
  if (slot->phase == Phase::Idle || slot->generation != generation) return;
  slot->clear();  // releasing mic_stop ends the microphone capture
}

void request_ask_dictation_stop(const app::AppStatePtr& state) {
  std::optional<StopSender> stop, mic_stop;
  bool was_running = false;
  {
    auto g = state->dictation.lock();
    auto& slot = *g;
    if (slot.phase == Phase::Idle) return;
    was_running = slot.phase == Phase::Running;
    slot.cancelled = true;
    slot.phase = Phase::StartingOrStopping;
    stop = std::move(slot.stop);
    mic_stop = std::move(slot.mic_stop);
    slot.stop.reset();
    slot.mic_stop.reset();
    // Said under the lock and before the stop is signalled: the dictation's last status ("idle" or
    // "error", sent after it clears the slot under this lock) always comes after it, so the page
    // never ends on "stopping".
    emit_ask_dictation_status(*state, "stopping", std::nullopt);
  }
  if (was_running && stop) (void)stop->request_stop();
  if (mic_stop) {
    mic_stop->request_stop();
    mic_stop.reset();
  }
}

awaitable<void> start_ask_dictation(app::AppStatePtr state, Options options) {
  platform::audio::given(options.audio, "start_ask_dictation");
  std::uint64_t generation;
  {
    // Locked in the order of app_state.hpp; the microphone is claimed only while all three agree.
    auto capture = state->capture.lock();
    auto slot = state->dictation.lock();
    auto sound_check = state->sound_check.lock();
    if (capture->status.running || capture->stop_or_start_in_progress) throw cmd::CommandError("Во время встречи диктовка недоступна.");
    if (sound_check->level_test) throw cmd::CommandError("Сначала остановите проверку звука в настройках.");
    if (slot->phase != Phase::Idle) throw cmd::CommandError("Диктовка уже запущена.");
    slot->clear();
    generation = ++slot->generation;
    slot->phase = Phase::StartingOrStopping;
  }
  auto file = options.settings ? options.settings : std::make_shared<quick_settings::SettingsFile>();
  auto load = [file] { return quick_settings::load_quick_settings(*file); };
  auto settings = co_await rt::run_blocking(std::move(load));
  std::optional<std::string> preferred;
  if (settings && !settings->mic_name.empty()) preferred = settings->mic_name;
  auto mic = audio::MicCapture::start(options.audio, preferred);
  if (!mic) {
    clear_ask_dictation(state, generation);
    log::warn(kTarget, "ask dictation: microphone start failed", {{"error", mic.error().full()}});
    emit_ask_dictation_status(*state, "error", std::string(kMicFailed));
    throw cmd::CommandError(kMicFailed);
  }
  auto [stop_tx, stop_rx] = make_stop();
  {
    auto g = state->dictation.lock();
    auto& slot = *g;
    if (slot.phase == Phase::Idle || slot.generation != generation) {
      mic->stop_tx.request_stop();
      co_return;
    }
    if (slot.cancelled) {
      mic->stop_tx.request_stop();
      slot.clear();
      emit_ask_dictation_status(*state, "idle", std::nullopt);
      co_return;
    }
    slot.phase = Phase::Running;
    slot.stop = std::move(stop_tx);
    slot.mic_stop = std::move(mic->stop_tx);
    emit_ask_dictation_status(*state, "listening", std::nullopt);  // before any stop's "stopping"
  }
  const auto here = co_await asio::this_coro::executor;
  rt::detach(rt::Runtime::of(here), run_ask_dictation(state, generation, std::move(mic->frames_rx), mic->sample_rate, mic->channels, std::move(stop_rx),
                               std::move(options)),
             "ask dictation");
}

void add_ask_dictation_commands(cmd::CommandTable& table, const app::Services& services) {
  using namespace tulor::cmd;
  Options dictation = app::options_or_default(services.dictation);
  if (!dictation.start_session) dictation.start_session = capture::signed_in_session_starter(services.auth, dictation.stt_settings);
  if (!dictation.audio) dictation.audio = services.audio;
  if (!dictation.settings) dictation.settings = services.quick_settings;
  table.add(std::vector<cmd::Command>{
      Command{"start_ask_dictation", {}, AsyncBody([options = dictation](CallContext ctx, Args) -> awaitable<OJson> {
                co_await start_ask_dictation(ctx.state, options);
                co_return nullptr;
              }),
              kHomeDictation},
      Command{"stop_ask_dictation", {}, SyncBody([](CallContext& ctx, const Args&) -> OJson {
                request_ask_dictation_stop(ctx.state);
                return nullptr;
              }),
              kHomeDictation},
  });
}

}  // namespace tulor::ask_dictation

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

awaitable<void> run_ask_dictation(app::AppStatePtr state, std::uint64_t generation, Receiver<audio::SampleBlock> frames,
                                  std::uint32_t rate, std::uint16_t channels, StopReceiver stop_rx, Options options) {
  using clock = std::chrono::steady_clock;
  const Timings T = options.timings;
  stt::SessionConfig cfg;
  cfg.meeting_id = std::nullopt;
  cfg.channel = 0;
  cfg.event_name = stt::kDictationDeltaEvent;
  cfg.events = state->events;
  const auto ex = co_await asio::this_coro::executor;
  rt::Runtime& runtime = rt::Runtime::of(ex);
  const auto start_session = options.start_session ? options.start_session : capture::default_session_starter();
  auto [tx_raw, session_raw] = start_session(runtime, std::move(cfg));
  std::optional<Sender<AudioFrame>> tx(std::move(tx_raw));
  auto session = std::make_shared<rt::JoinHandle<stt::SessionResult>>(std::move(session_raw));
  // Everything the dictation waits for rings `wake`: the stop, the microphone (through its queue),
  // the session's end (its outcome arrives on `session_end`) and the time limits.
  Wakeup wake;
  stop_rx.wake_on_stop(wake);
  using SessionOutcome = rt::JoinHandle<stt::SessionResult>::Outcome;
  auto session_end_pair = OneShot<SessionOutcome>::make();
  Receiver<SessionOutcome> session_end = std::move(session_end_pair.second);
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
      }(session, std::move(session_end_pair.first), wake),
      "dictation session join");
  // Rings `wake` at `t`, for as long as the timer lives.
  auto ring_at = [&](asio::steady_timer& timer, clock::time_point t) {
    timer.expires_at(t);
    timer.async_wait([w = wake](boost::system::error_code ec) {
      if (!ec) w.ring();
    });
  };
  // Dictation needs no echo canceller, detector or gain: the chain only resamples and cuts chunks.
  audio::ChainConfig chain_cfg;
  chain_cfg.rate = rate;
  chain_cfg.channels = channels;
  audio::AudioChain chain(std::move(chain_cfg));
  const auto started_at = clock::now();
  const auto deadline = started_at + T.limit;
  bool manual = false;
  std::optional<std::string> error_text;
  std::optional<SessionOutcome> ended;
  std::minstd_rand rng(static_cast<unsigned>(started_at.time_since_epoch().count()));

  asio::steady_timer limit_timer(ex);
  ring_at(limit_timer, deadline);

  auto stop_fired = [&] { return stop_rx.stop_requested(); };
  auto session_done = [&] {
    if (!ended) {
      std::optional<SessionOutcome> o;
      if (session_end.try_recv(o) == Receiver<SessionOutcome>::TryResult::Item) ended = std::move(o);
    }
    return ended.has_value();
  };
  // Sends `frame`, waiting for room while still obeying the stop signal and the deadline.
  // Returns the reason it gave up, or None once the frame was accepted.
  auto send_waiting = [&](const AudioFrame& frame, std::optional<clock::time_point> give_up) -> awaitable<Wake> {
    asio::steady_timer give_up_timer(ex);
    if (give_up) ring_at(give_up_timer, *give_up);
    while (true) {
      if (tx->try_send(frame)) co_return Wake::None;
      if (give_up && clock::now() >= *give_up) co_return Wake::Deadline;
      if (!give_up) {
        if (stop_fired()) co_return Wake::Stop;
        if (clock::now() >= deadline) co_return Wake::Deadline;
      }
      if (session_done()) co_return Wake::SessionEnd;  // the session released its queue
      auto sent = co_await send_or_wake(*tx, frame, wake);
      if (sent && *sent) co_return Wake::None;
      if (sent) co_await wake.wait();  // the session let go of its queue: its end rings soon
    }
  };

  std::optional<audio::SampleBlock> pending_block;
  bool wind_up = true;
  while (true) {
    Wake w = Wake::None;
    if (stop_fired()) {
      w = Wake::Stop;
    } else {
      // Among the deadline, the microphone and the session none has priority.
      const int first = static_cast<int>(rng() % 3);
      for (int k = 0; k < 3 && w == Wake::None; ++k) {
        switch ((first + k) % 3) {
          case 0:
            if (clock::now() >= deadline) w = Wake::Deadline;
            break;
          case 1: {
            std::optional<audio::SampleBlock> b;
            auto r = frames.try_recv(b);
            if (r == Receiver<audio::SampleBlock>::TryResult::Item) {
              pending_block = std::move(b);
              w = Wake::Block;
            } else if (r == Receiver<audio::SampleBlock>::TryResult::Closed) {
              w = Wake::SourceEnd;
            }
            break;
          }
          case 2:
            if (session_done()) w = Wake::SessionEnd;
            break;
        }
      }
    }
    if (w == Wake::None) {
      auto r = co_await wait_or_wake(frames, wake);
      if (!r) continue;
      if (!*r) {
        w = Wake::SourceEnd;
      } else {
        pending_block = std::move(**r);
        w = Wake::Block;
      }
      if (stop_fired()) w = Wake::Stop;  // a stop that came with the block wins
    }
    if (w == Wake::Stop) {
      manual = true;
      break;
    }
    if (w == Wake::Deadline) break;
    if (w == Wake::SourceEnd) {
      error_text = "Микрофон перестал передавать звук.";
      break;
    }
    if (w == Wake::SessionEnd) {
      const bool ok = std::holds_alternative<stt::SessionResult>(*ended) && std::get<0>(*ended).has_value();
      const std::string text = ok ? "Распознавание речи завершилось раньше времени." : "Не удалось распознать речь.";
      clear_ask_dictation(state, generation);
      emit_ask_dictation_status(*state, "error", text);
      co_return;
    }
    // A block.
    auto& block = *pending_block;
    const auto peak = block_peak(block);
    auto cut = chain.finish(chain.convert(block));
    pending_block.reset();
    if (!cut) continue;
    AudioChunk c;
    c.pcm = std::move(cut->pcm);
    c.raw_peak = peak;
    c.speech_verdict = stt::SpeechVerdict::NoVerdict;
    const auto r = co_await send_waiting(AudioFrame(std::move(c)), std::nullopt);
    if (r == Wake::None) continue;
    if (r == Wake::Stop) {
      manual = true;
      break;
    }
    if (r == Wake::Deadline) break;
    error_text = "Распознавание речи остановилось.";
    break;
  }
  if (wind_up) {
    if (auto rest = chain.take_rest(); rest && !session_done()) {
      AudioChunk c;
      c.pcm = std::move(rest->pcm);
      c.raw_peak = 0;
      c.speech_verdict = stt::SpeechVerdict::NoVerdict;
      (void)co_await send_waiting(AudioFrame(std::move(c)), clock::now() + T.last_chunk_wait);  // outcome ignored
    }
    tx.reset();
    // Wait for the session's end, bounded.
    bool ok = false;
    const auto until = clock::now() + T.final_wait;
    while (!session_done() && clock::now() < until) (void)co_await wake.wait_until(until);
    if (ended) {
      ok = std::holds_alternative<stt::SessionResult>(*ended) && std::get<0>(*ended).has_value();
    } else {
      session->abort();
      (void)co_await session_end.wait();  // the task must have ended before its handle goes
    }
    if (!ok && !error_text) error_text = "Не удалось завершить распознавание речи.";
    std::string reason = "None";
    if (manual)
      reason = "Some(Manual)";
    else if (clock::now() - started_at >= T.limit)
      reason = "Some(Timeout)";
    log::info(kTarget, log::texts::kDictationStopped, {{"reason", log::Formatted{reason}}});
    clear_ask_dictation(state, generation);
    if (error_text)
      emit_ask_dictation_status(*state, "error", error_text);
    else
      emit_ask_dictation_status(*state, "idle", std::nullopt);
  }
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
  auto g = state->lock();
  auto& slot = g->ask_dictation;
  if (slot.phase == Phase::Idle || slot.generation != generation) return;
  slot = app::AskDictationState{};  // releasing mic_stop ends the microphone capture
}

void request_ask_dictation_stop(const app::AppStatePtr& state) {
  std::optional<StopSender> stop, mic_stop;
  bool was_running = false;
  {
    auto g = state->lock();
    auto& slot = g->ask_dictation;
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
    auto g = state->lock();
    if (g->status.running || g->stop_or_start_in_progress) throw cmd::CommandError("Во время встречи диктовка недоступна.");
    if (g->level_test_stop) throw cmd::CommandError("Сначала остановите проверку звука в настройках.");
    if (g->ask_dictation.phase != Phase::Idle) throw cmd::CommandError("Диктовка уже запущена.");
    generation = ++g->ask_dictation_generation;
    g->ask_dictation = app::AskDictationState{};
    g->ask_dictation.phase = Phase::StartingOrStopping;
    g->ask_dictation.generation = generation;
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
    auto g = state->lock();
    auto& slot = g->ask_dictation;
    if (slot.phase == Phase::Idle || slot.generation != generation) {
      mic->stop_tx.request_stop();
      co_return;
    }
    if (slot.cancelled) {
      mic->stop_tx.request_stop();
      slot = app::AskDictationState{};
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
  if (!dictation.start_session) dictation.start_session = capture::signed_in_session_starter(services.auth);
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

#include "capture/capture_pipeline.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>

#include "audio/chain.hpp"
#include "capture/capture.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/log_texts.hpp"

namespace tulor::capture {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::capture";
using stt::AudioChunk;
using stt::AudioFrame;
using stt::SpeechVerdict;
using Outcome = rt::JoinHandle<stt::SessionResult>::Outcome;

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}
}  // namespace

SessionStarter default_session_starter() {
  return [](const rt::Runtime& runtime, stt::SessionConfig cfg) {
    return stt::start_session(runtime, std::move(cfg));
  };
}

std::chrono::milliseconds aec_warmup_from_env() {
  return std::chrono::milliseconds(env::number("TULOR_ASSISTANT_AEC_WARMUP_MS", 1500, 10000));
}

std::int16_t peak_to_i16(float peak) {
  const float v = std::min(peak * 32767.0f, 32767.0f);
  return static_cast<std::int16_t>(std::trunc(std::max(v, 0.0f)));
}

namespace {
// What can wake a waiting pipeline besides a block: the shutdown signal, and the flags below, each
// set by a small watcher task on the pipeline's strand. Each of them rings `wake`, which ends the
// pipeline's wait for the next block.
struct Wakes {
  bool stats = true;  // the first report at once
  std::optional<Outcome> session_end;
  Wakeup wake;
};

// Joins the session for the pipeline: its outcome goes to `tx`, and to `w` while the pipeline runs.
awaitable<void> watch_session(std::shared_ptr<Wakes> w, std::shared_ptr<rt::JoinHandle<stt::SessionResult>> h,
                              Sender<Outcome> tx, std::shared_ptr<bool> pipeline_done) {
  std::optional<Outcome> o;
  try {
    o.emplace(std::in_place_index<0>, co_await h->join());
  } catch (...) {
    o.emplace(std::in_place_index<1>, std::current_exception());
  }
  if (*pipeline_done) {  // the pipeline ended first and waits for the session on `tx`
    tx.try_send(std::move(*o));
    co_return;
  }
  w->session_end = std::move(o);
  w->wake.ring();
}

awaitable<void> tick_stats(std::shared_ptr<Wakes> w, std::chrono::milliseconds period, StopReceiver done) {
  while (true) {
    // Not in the loop's condition: GCC 12 miscompiles a co_await there (the frame is resumed wrongly).
    const bool stopped = co_await done.wait_for(period);
    if (stopped) co_return;
    w->stats = true;
    w->wake.ring();
  }
}
}  // namespace

awaitable<bool> run_capture_pipeline(PipelineInputs in) {
  using namespace asio::experimental::awaitable_operators;
  const char* speaker = in.channel == 0 ? "M" : "K";
  const bool is_mic = in.channel == 0;
  auto& T = in.timings;

  audio::ChainConfig chain_cfg;
  chain_cfg.rate = in.sample_rate;
  chain_cfg.channels = in.channels;
  chain_cfg.aec = in.aec;
  chain_cfg.role = !in.aec ? audio::EchoRole::None : is_mic ? audio::EchoRole::Near : audio::EchoRole::Far;
  if (in.vad_model) {
    auto v = audio::Vad::try_load(*in.vad_model, in.vad_models ? &in.vad_models->cache : nullptr);
    if (!v)
      log::warn(kTarget, "Vad::try_load failed; passthrough", {{"speaker", speaker}, {"error", v.error().full()}});
    else if (*v)
      chain_cfg.vad = std::move(**v);
  }
  const bool vad_active = chain_cfg.vad.has_value();
  const bool agc_enabled = env::switch_on("TULOR_ASSISTANT_AGC") && in.agc;
  chain_cfg.agc = agc_enabled;
  audio::AudioChain chain(std::move(chain_cfg));
  bool muted_marker_sent = false;
  log::info(kTarget, "pipeline started",
            {{"speaker", speaker}, {"vad_active", vad_active}, {"agc_enabled", agc_enabled}, {"agc_target_rms", audio::Agc::target_rms}});

  auto ex = co_await asio::this_coro::executor;
  std::optional<Sender<AudioFrame>> session_tx;
  std::shared_ptr<rt::JoinHandle<stt::SessionResult>> session;
  if (!env::switch_on("TULOR_ASSISTANT_STT")) {
    log::warn(kTarget, "TULOR_ASSISTANT_STT disabled → Soniox STT OFF for this channel (нет транскрипта)",
              {{"speaker", speaker}});
  } else {
    stt::SessionConfig cfg;
    cfg.meeting_id = in.meeting_id;
    cfg.channel = in.channel;
    cfg.event_name = stt::kMeetingDeltaEvent;
    cfg.events = in.state->events;
    auto starter = in.start_session ? in.start_session : default_session_starter();
    auto [tx, handle] = starter(rt::Runtime::of(ex), std::move(cfg));
    session_tx = std::move(tx);
    session = std::make_shared<rt::JoinHandle<stt::SessionResult>>(std::move(handle));
    log::info(kTarget, "stt enabled", {{"speaker", speaker}});
  }

  // The loop sleeps until a block arrives or something rings: no timer per wait, no polling.
  auto wakes = std::make_shared<Wakes>();
  in.shutdown_rx.wake_on_stop(wakes->wake);
  auto pipeline_done = std::make_shared<bool>(false);
  auto session_out_pair = OneShot<Outcome>::make();
  Receiver<Outcome> session_out = std::move(session_out_pair.second);
  auto spawn = [&](awaitable<void> task) { asio::co_spawn(ex, std::move(task), asio::detached); };
  if (session) spawn(watch_session(wakes, session, std::move(session_out_pair.first), pipeline_done));
  auto ticks = make_stop();
  StopSender ticks_stop = std::move(ticks.first);
  spawn(tick_stats(wakes, T.stats_period, std::move(ticks.second)));
  auto end_watchers = [&] {
    *pipeline_done = true;
    ticks_stop.request_stop();
  };

  std::optional<std::chrono::steady_clock::time_point> warmup_until;
  if (is_mic && in.aec) warmup_until = std::chrono::steady_clock::now() + aec_warmup_from_env();
  bool session_ended = false;
  std::uint64_t chunks_dropped = 0;

  auto make_chunk = [&](audio::Chunk c) {
    AudioChunk out;
    out.pcm = std::move(c.pcm);
    out.raw_peak = peak_to_i16(c.peak);
    out.speech_verdict = !c.speech ? SpeechVerdict::NoVerdict : *c.speech ? SpeechVerdict::Speech : SpeechVerdict::Silence;
    return out;
  };

  auto stats_tick = [&] {
    if (auto* vad = chain.vad()) {
      auto c = vad->take_counters();
      const float avg = c.frames ? c.prob_sum / static_cast<float>(c.frames) : 0.0f;
      log::info(kTarget, "vad stats",
                {{"speaker", speaker}, {"frames", c.frames}, {"speech_frames", c.speech_frames}, {"silent_skipped", c.skipped}, {"max_prob", c.max_prob},
                 {"avg_prob", avg}, {"max_abs_amp", c.max_abs_amp}, {"predict_errors", c.predict_errors}});
    }
    if (agc_enabled) {
      const auto& agc = chain.agc();
      log::info(kTarget, "agc stats",
                {{"speaker", speaker}, {"vad_active", vad_active}, {"speech", chain.in_speech()},
                 {"agc_gain", agc.gain}, {"in_rms", agc.level},
                 {"in_dbfs", 20.0f * std::log10(std::max(agc.level, 1e-9f))}});
    }
  };

  while (true) {
    // 1. The session ended while capture runs.
    if (wakes->session_end) {
      session_ended = true;
      auto& o = *wakes->session_end;
      if (auto* e = std::get_if<std::exception_ptr>(&o))
        log::error(kTarget, "stt task failed while capture was running", {{"speaker", speaker}, {"error", describe(*e)}});
      else if (auto& r = std::get<0>(o); !r)
        log::error(kTarget, "stt session failed while capture was running", {{"speaker", speaker}, {"error", r.error()}});
      else
        log::error(kTarget, "stt session stopped while capture was running", {{"speaker", speaker}});
      session.reset();
      stop_capture_inner(in.state, std::string(kTranscriptStopped));
      break;
    }
    // 2. The shutdown signal fired (or its sender went away).
    if (in.shutdown_rx.stop_requested()) {
      log::info(kTarget, "pipeline shutdown signal", {{"speaker", speaker}});
      break;
    }
    // 3. Statistics (checked before waiting so that a busy source cannot starve them).
    if (wakes->stats) {
      wakes->stats = false;
      stats_tick();
    }
    // 4. The next block, or the source's end.
    // A block already queued is taken without waiting: the source hands over several blocks per
    // wake-up.
    std::optional<audio::SampleBlock> item;
    bool source_ended = false;
    {
      const auto tr = in.frames_rx.try_recv(item);
      if (tr == Receiver<audio::SampleBlock>::TryResult::Closed) source_ended = true;
      if (tr == Receiver<audio::SampleBlock>::TryResult::Empty) {
        auto got = co_await wait_or_wake(in.frames_rx, wakes->wake);
        if (!got) continue;  // something rang
        if (!*got) source_ended = true;
        else item = std::move(*got);
      }
    }
    if (source_ended) {
      if (!is_mic && in.aec) in.aec->clear_render_active();
      std::optional<app::CaptureStatus> copy;
      {
        auto g = in.state->lock();
        if (!g->stop_requested) {
          (is_mic ? g->status.mic_ok : g->status.loopback_ok) = false;
          g->status.error = is_mic ? kMicLost : kLoopbackLost;
          if (!g->status.mic_ok && !g->status.loopback_ok) g->status.running = false;
          copy = g->status;
        }
      }
      if (copy) {
        log::warn(kTarget, "audio source closed unexpectedly", {{"speaker", speaker}});
        emit_capture_status(*in.state, *copy);
      }
      break;
    }
    auto& block = *item;

    // Mute and pause, read once for the whole block.
    const bool muted = in.muted && in.muted->load(std::memory_order_relaxed);
    const bool paused = in.paused && in.paused->load(std::memory_order_relaxed);
    if (muted) {
      if (!muted_marker_sent) {
        if (is_mic && in.aec) in.aec->clear_capture_queue();
        if (!session_tx || session_tx->try_send(AudioFrame(stt::Muted{}))) muted_marker_sent = true;
      }
      if (chain.role() != audio::EchoRole::Far) continue;  // the system sound keeps feeding the canceller's far end
    } else {
      muted_marker_sent = false;
    }

    auto samples = chain.convert(block, block.captured);
    if (samples.empty() || paused || muted) continue;
    auto chunk = chain.finish(samples);
    if (!chunk) continue;
    if (warmup_until && std::chrono::steady_clock::now() < *warmup_until) continue;
    warmup_until.reset();
    if (session_tx && !session_tx->try_send(AudioFrame(make_chunk(std::move(*chunk))))) {
      // A full queue drops the chunk: the transcript can no longer be confirmed as complete.
      if (chunks_dropped++ == 0) log::warn(kTarget, log::texts::kSttQueueFull, {{"speaker", speaker}});
    }
  }
  end_watchers();

  // Shutdown: what still waits in the canceller for its system sound, uncleaned, then the last
  // partial chunk (even during warm-up), then close the queue and wait.
  if (is_mic && in.aec && !session_ended) {
    const auto rest = in.aec->flush_capture();
    const bool muted = in.muted && in.muted->load(std::memory_order_relaxed);
    const bool paused = in.paused && in.paused->load(std::memory_order_relaxed);
    if (!rest.empty() && !muted && !paused) chain.append_unprocessed(rest);
  }
  bool last_chunk_delivered = true;
  if (auto rest = chain.take_rest(); rest && session_tx) {
    asio::steady_timer timer(ex, T.final_chunk_wait);
    auto r = co_await (session_tx->send_wait(AudioFrame(make_chunk(std::move(*rest)))) || timer.async_wait(use_awaitable));
    if (r.index() != 0 || !std::get<0>(r)) last_chunk_delivered = false;
  }
  session_tx.reset();

  bool result;
  if (session_ended) {
    result = false;
  } else if (!session) {
    result = true;
  } else {
    auto handle = std::move(session);
    auto& orx = session_out;  // the watcher joins the session
    auto got = co_await orx.wait_for(T.session_join);
    if (!got || !*got) {
      log::warn(kTarget, log::texts::kSttShutdownTimedOut, {{"speaker", speaker}});
      handle->abort();
      (void)co_await orx.wait();
      result = false;
    } else if (auto* e = std::get_if<std::exception_ptr>(&**got)) {
      log::warn(kTarget, "stt shutdown task failed", {{"speaker", speaker}, {"error", describe(*e)}});
      result = false;
    } else if (auto& r = std::get<0>(**got); !r) {
      log::warn(kTarget, "stt session exited with error", {{"speaker", speaker}, {"error", r.error()}});
      result = false;
    } else {
      result = true;
    }
  }
  log::info(kTarget, "pipeline exited", {{"speaker", speaker}});
  co_return result && last_chunk_delivered && chunks_dropped == 0;
}

}  // namespace tulor::capture

#include "capture/capture_pipeline.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>

#include "audio/chain.hpp"
#include "capture/capture.hpp"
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

namespace {
// One channel's run: what the named steps of run_capture_pipeline share. Lives in the pipeline
// coroutine's frame; the steps that wait are coroutines given it by reference and awaited there.
struct ChannelRun {
  PipelineInputs& in;
  const char* speaker;
  bool is_mic;
  audio::AudioChain chain;
  bool vad_active;
  bool agc_enabled;
  std::optional<Sender<AudioFrame>> session_tx;
  std::shared_ptr<rt::JoinHandle<stt::SessionResult>> session;
  std::shared_ptr<Wakes> wakes = std::make_shared<Wakes>();
  std::shared_ptr<bool> pipeline_done = std::make_shared<bool>(false);
  Receiver<Outcome> session_out;
  StopSender ticks_stop;
  std::optional<std::chrono::steady_clock::time_point> warmup_until;
  bool session_ended = false;
  bool muted_marker_sent = false;
  std::uint64_t chunks_dropped = 0;
};

// The channel's chain: resampling, the echo canceller's role, the voice-activity model (a failed
// load passes everything through) and the gain.
audio::AudioChain open_chain(const PipelineInputs& in, const char* speaker, bool& vad_active, bool& agc_enabled) {
  const bool is_mic = in.channel == 0;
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
  vad_active = chain_cfg.vad.has_value();
  agc_enabled = in.agc;
  chain_cfg.agc = agc_enabled;
  return audio::AudioChain(std::move(chain_cfg));
}

// Opens the channel's speech-to-text session (none when switched off).
void open_session(ChannelRun& run, const rt::Runtime& runtime) {
  if (!run.in.transcribe) {
    log::warn(kTarget, "TULOR_ASSISTANT_STT disabled → Soniox STT OFF for this channel (нет транскрипта)",
              {{"speaker", run.speaker}});
    return;
  }
  stt::SessionConfig cfg;
  cfg.meeting_id = run.in.meeting_id;
  cfg.channel = run.in.channel;
  cfg.event_name = stt::kMeetingDeltaEvent;
  cfg.events = run.in.state->events;
  auto starter = run.in.start_session ? run.in.start_session : default_session_starter();
  auto [tx, handle] = starter(runtime, std::move(cfg));
  run.session_tx = std::move(tx);
  run.session = std::make_shared<rt::JoinHandle<stt::SessionResult>>(std::move(handle));
  log::info(kTarget, "stt enabled", {{"speaker", run.speaker}});
}

// The small tasks that ring the loop: the shutdown, the session's end and the statistics tick. The
// loop sleeps until a block arrives or one of them rings: no timer per wait, no polling.
void start_watchers(ChannelRun& run, const asio::any_io_executor& ex) {
  run.in.shutdown_rx.wake_on_stop(run.wakes->wake);
  auto session_out_pair = OneShot<Outcome>::make();
  run.session_out = std::move(session_out_pair.second);
  if (run.session)
    asio::co_spawn(ex, watch_session(run.wakes, run.session, std::move(session_out_pair.first), run.pipeline_done),
                   asio::detached);
  auto ticks = make_stop();
  run.ticks_stop = std::move(ticks.first);
  asio::co_spawn(ex, tick_stats(run.wakes, run.in.timings.stats_period, std::move(ticks.second)), asio::detached);
}

void end_watchers(ChannelRun& run) {
  *run.pipeline_done = true;
  run.ticks_stop.request_stop();
}

AudioChunk make_chunk(audio::Chunk c) {
  AudioChunk out;
  out.pcm = std::move(c.pcm);
  out.raw_peak = peak_to_i16(c.peak);
  out.speech_verdict = !c.speech ? SpeechVerdict::NoVerdict : *c.speech ? SpeechVerdict::Speech : SpeechVerdict::Silence;
  return out;
}

void log_stats(ChannelRun& run) {
  if (auto* vad = run.chain.vad()) {
    auto c = vad->take_counters();
    const float avg = c.frames ? c.prob_sum / static_cast<float>(c.frames) : 0.0f;
    log::info(kTarget, "vad stats",
              {{"speaker", run.speaker}, {"frames", c.frames}, {"speech_frames", c.speech_frames}, {"silent_skipped", c.skipped}, {"max_prob", c.max_prob},
               {"avg_prob", avg}, {"max_abs_amp", c.max_abs_amp}, {"predict_errors", c.predict_errors}});
  }
  if (run.agc_enabled) {
    const auto& agc = run.chain.agc();
    log::info(kTarget, "agc stats",
              {{"speaker", run.speaker}, {"vad_active", run.vad_active}, {"speech", run.chain.in_speech()},
               {"agc_gain", agc.gain}, {"in_rms", agc.level},
               {"in_dbfs", 20.0f * std::log10(std::max(agc.level, 1e-9f))}});
  }
}

// The session ended while capture runs: say why and stop the whole capture.
void on_session_end(ChannelRun& run) {
  run.session_ended = true;
  auto& o = *run.wakes->session_end;
  if (auto* e = std::get_if<std::exception_ptr>(&o))
    log::error(kTarget, "stt task failed while capture was running", {{"speaker", run.speaker}, {"error", describe(*e)}});
  else if (auto& r = std::get<0>(o); !r)
    log::error(kTarget, "stt session failed while capture was running", {{"speaker", run.speaker}, {"error", r.error()}});
  else
    log::error(kTarget, "stt session stopped while capture was running", {{"speaker", run.speaker}});
  run.session.reset();
  stop_capture_inner(run.in.state, std::string(kTranscriptStopped));
}

// The source ended: unless a stop is under way, the channel is reported lost (both lost: the run
// is over).
void on_source_end(ChannelRun& run) {
  auto& in = run.in;
  if (!run.is_mic && in.aec) in.aec->clear_render_active();
  std::optional<app::CaptureStatus> copy;
  {
    auto g = in.state->capture.lock();
    if (!g->stop_requested) {
      (run.is_mic ? g->status.mic_ok : g->status.loopback_ok) = false;
      g->status.error = run.is_mic ? kMicLost : kLoopbackLost;
      if (!g->status.mic_ok && !g->status.loopback_ok) g->status.running = false;
      copy = g->status;
    }
  }
  if (copy) {
    log::warn(kTarget, "audio source closed unexpectedly", {{"speaker", run.speaker}});
    emit_capture_status(*in.state, *copy);
  }
}

// One block through mute and pause, the chain and the warm-up, into the session's queue.
void feed_block(ChannelRun& run, const audio::SampleBlock& block) {
  auto& in = run.in;
  // Mute and pause, read once for the whole block.
  const bool muted = in.muted && in.muted->load(std::memory_order_relaxed);
  const bool paused = in.paused && in.paused->load(std::memory_order_relaxed);
  if (muted) {
    if (!run.muted_marker_sent) {
      if (run.is_mic && in.aec) in.aec->clear_capture_queue();
      if (!run.session_tx || run.session_tx->try_send(AudioFrame(stt::Muted{}))) run.muted_marker_sent = true;
    }
    if (run.chain.role() != audio::EchoRole::Far) return;  // the system sound keeps feeding the canceller's far end
  } else {
    run.muted_marker_sent = false;
  }

  auto samples = run.chain.convert(block, block.captured);
  if (samples.empty() || paused || muted) return;
  auto chunk = run.chain.finish(samples);
  if (!chunk) return;
  if (run.warmup_until && std::chrono::steady_clock::now() < *run.warmup_until) return;
  run.warmup_until.reset();
  if (run.session_tx && !run.session_tx->try_send(AudioFrame(make_chunk(std::move(*chunk))))) {
    // A full queue drops the chunk: the transcript can no longer be confirmed as complete.
    if (run.chunks_dropped++ == 0) log::warn(kTarget, log::texts::kSttQueueFull, {{"speaker", run.speaker}});
  }
}

// The loop until the session ends, the shutdown fires or the source ends.
awaitable<void> pump_blocks(ChannelRun& run) {
  auto& in = run.in;
  while (true) {
    // 1. The session ended while capture runs.
    if (run.wakes->session_end) {
      on_session_end(run);
      co_return;
    }
    // 2. The shutdown signal fired (or its sender went away).
    if (in.shutdown_rx.stop_requested()) {
      log::info(kTarget, "pipeline shutdown signal", {{"speaker", run.speaker}});
      co_return;
    }
    // 3. Statistics (checked before waiting so that a busy source cannot starve them).
    if (run.wakes->stats) {
      run.wakes->stats = false;
      log_stats(run);
    }
    // 4. The next block, or the source's end. A block already queued is taken without waiting: the
    // source hands over several blocks per wake-up.
    std::optional<audio::SampleBlock> item;
    bool source_ended = false;
    const auto tr = in.frames_rx.try_recv(item);
    if (tr == Receiver<audio::SampleBlock>::TryResult::Closed) source_ended = true;
    if (tr == Receiver<audio::SampleBlock>::TryResult::Empty) {
      auto got = co_await wait_or_wake(in.frames_rx, run.wakes->wake);
      if (!got) continue;  // something rang
      if (!*got)
        source_ended = true;
      else
        item = std::move(*got);
    }
    if (source_ended) {
      on_source_end(run);
      co_return;
    }
    feed_block(run, *item);
  }
}

// Shutdown: what still waits in the canceller for its system sound, uncleaned, then the last
// partial chunk (even during warm-up), bounded. True when there was none or it was accepted.
awaitable<bool> send_last_chunk(ChannelRun& run) {
  auto& in = run.in;
  if (run.is_mic && in.aec && !run.session_ended) {
    const auto rest = in.aec->flush_capture();
    const bool muted = in.muted && in.muted->load(std::memory_order_relaxed);
    const bool paused = in.paused && in.paused->load(std::memory_order_relaxed);
    if (!rest.empty() && !muted && !paused) run.chain.append_unprocessed(rest);
  }
  bool delivered = true;
  if (auto rest = run.chain.take_rest(); rest && run.session_tx) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, in.timings.final_chunk_wait);
    auto r = co_await (run.session_tx->send_wait(AudioFrame(make_chunk(std::move(*rest)))) || timer.async_wait(use_awaitable));
    if (r.index() != 0 || !std::get<0>(r)) delivered = false;
  }
  run.session_tx.reset();  // closes the queue: the session winds up
  co_return delivered;
}

// Waits (bounded) for the session's own end: true when it confirmed the transcript.
awaitable<bool> join_session(ChannelRun& run) {
  if (run.session_ended) co_return false;
  if (!run.session) co_return true;
  auto handle = std::move(run.session);
  auto& orx = run.session_out;  // the watcher joins the session
  auto got = co_await orx.wait_for(run.in.timings.session_join);
  if (!got || !*got) {
    log::warn(kTarget, log::texts::kSttShutdownTimedOut, {{"speaker", run.speaker}});
    handle->abort();
    (void)co_await orx.wait();
    co_return false;
  }
  if (auto* e = std::get_if<std::exception_ptr>(&**got)) {
    log::warn(kTarget, "stt shutdown task failed", {{"speaker", run.speaker}, {"error", describe(*e)}});
    co_return false;
  }
  if (auto& r = std::get<0>(**got); !r) {
    log::warn(kTarget, "stt session exited with error", {{"speaker", run.speaker}, {"error", r.error()}});
    co_return false;
  }
  co_return true;
}
}  // namespace

awaitable<bool> run_capture_pipeline(PipelineInputs in) {
  const char* speaker = in.channel == 0 ? "M" : "K";
  bool vad_active = false;
  bool agc_enabled = false;
  // In the order written: open_chain sets both flags before the run takes them.
  ChannelRun run{in, speaker, in.channel == 0, open_chain(in, speaker, vad_active, agc_enabled), vad_active, agc_enabled};
  log::info(kTarget, "pipeline started",
            {{"speaker", speaker}, {"vad_active", vad_active}, {"agc_enabled", agc_enabled}, {"agc_target_rms", audio::Agc::target_rms}});
  const auto ex = co_await asio::this_coro::executor;
  open_session(run, rt::Runtime::of(ex));
  start_watchers(run, ex);
  if (run.is_mic && in.aec) run.warmup_until = std::chrono::steady_clock::now() + in.timings.aec_warmup;

  co_await pump_blocks(run);
  end_watchers(run);
  const bool last_chunk_delivered = co_await send_last_chunk(run);
  const bool confirmed = co_await join_session(run);
  log::info(kTarget, "pipeline exited", {{"speaker", speaker}});
  co_return confirmed && last_chunk_delivered && run.chunks_dropped == 0;
}

}  // namespace tulor::capture

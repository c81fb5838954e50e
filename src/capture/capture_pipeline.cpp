#include "capture/capture_pipeline.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>

#include "audio/agc/agc.hpp"
#include "audio/resample/resampler.hpp"
#include "audio/vad/vad.hpp"
#include "capture/capture.hpp"
#include "core/env.hpp"
#include "core/log.hpp"

namespace tulor::capture {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::commands";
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
  return [](stt::ToneShadowConfig cfg) { return stt::start_tone_shadow_session(std::move(cfg)); };
}

std::chrono::milliseconds aec_warmup_from_env() {
  return std::chrono::milliseconds(env::number("TULOR_ASSISTANT_AEC_WARMUP_MS", 1500, 10000));
}

std::int16_t peak_to_i16(float peak) {
  const float v = std::min(peak * 32767.0f, 32767.0f);
  return static_cast<std::int16_t>(std::trunc(std::max(v, 0.0f)));
}

awaitable<bool> run_capture_pipeline(PipelineInputs in) {
  using namespace asio::experimental::awaitable_operators;
  const char* speaker = in.channel == 0 ? "M" : "K";
  const bool is_mic = in.channel == 0;
  auto& T = in.timings;

  audio::Resampler resampler(in.sample_rate, in.channels);
  std::optional<audio::Vad> vad;
  if (in.vad_model) {
    auto v = audio::Vad::try_load(*in.vad_model);
    if (!v)
      log::warn(kTarget, "Vad::try_load failed; passthrough", {{"speaker", speaker}, {"error", v.error().full()}});
    else if (*v)
      vad = std::move(**v);
  }
  const bool vad_active = vad.has_value();
  std::vector<std::uint8_t> chunk = audio::new_pcm_buffer();
  float chunk_peak = 0.0f;
  bool muted_marker_sent = false;
  const bool agc_enabled = env::switch_on("TULOR_ASSISTANT_AGC") && in.agc;
  audio::Agc agc(agc_enabled);
  log::info(kTarget, "pipeline started",
            {{"speaker", speaker}, {"vad_active", vad_active}, {"agc_enabled", agc_enabled}, {"agc_target_rms", audio::Agc::target_rms}});

  std::optional<Sender<AudioFrame>> session_tx;
  std::optional<rt::JoinHandle<stt::SessionResult>> session;
  if (!env::switch_on("TULOR_ASSISTANT_TONE_SHADOW")) {
    log::warn(kTarget, "TULOR_ASSISTANT_TONE_SHADOW disabled → Soniox STT OFF for this channel (нет транскрипта)",
              {{"speaker", speaker}});
  } else {
    stt::ToneShadowConfig cfg;
    cfg.meeting_id = in.meeting_id;
    cfg.channel = in.channel;
    cfg.event_name = stt::kMeetingDeltaEvent;
    auto starter = in.start_session ? in.start_session : default_session_starter();
    auto [tx, handle] = starter(std::move(cfg));
    session_tx = std::move(tx);
    session = std::move(handle);
    log::info(kTarget, "tone-shadow enabled", {{"speaker", speaker}});
  }

  auto next_stats = std::chrono::steady_clock::now();  // first tick at once
  std::optional<std::chrono::steady_clock::time_point> warmup_until;
  if (is_mic && in.aec) warmup_until = std::chrono::steady_clock::now() + aec_warmup_from_env();
  bool session_ended = false;
  std::uint64_t chunks_dropped = 0;

  auto make_chunk = [&](std::vector<std::uint8_t> pcm) {
    AudioChunk c;
    c.pcm = std::move(pcm);
    c.raw_peak = peak_to_i16(chunk_peak);
    c.speech_verdict = vad_active ? (vad->in_speech ? SpeechVerdict::Speech : SpeechVerdict::Silence) : SpeechVerdict::NoVerdict;
    return c;
  };

  auto stats_tick = [&] {
    if (vad_active) {
      auto c = vad->take_counters();
      const float avg = c.frames ? c.prob_sum / static_cast<float>(c.frames) : 0.0f;
      log::info(kTarget, "vad stats",
                {{"speaker", speaker}, {"frames", c.frames}, {"speech_frames", c.speech_frames}, {"silent_skipped", c.skipped}, {"max_prob", c.max_prob},
                 {"avg_prob", avg}, {"max_abs_amp", c.max_abs_amp}, {"predict_errors", c.predict_errors}});
    }
    if (agc_enabled) {
      log::info(kTarget, "agc stats",
                {{"speaker", speaker}, {"vad_active", vad_active}, {"speech", vad_active && vad->in_speech},
                 {"agc_gain", agc.gain}, {"in_rms", agc.level},
                 {"in_dbfs", 20.0f * std::log10(std::max(agc.level, 1e-9f))}});
    }
  };

  while (true) {
    // 1. The session ended while capture runs.
    if (session) {
      if (auto o = session->join_blocking(std::chrono::milliseconds(0))) {
        session_ended = true;
        if (auto* e = std::get_if<std::exception_ptr>(&*o))
          log::error(kTarget, "tone-shadow task failed while capture was running", {{"speaker", speaker}, {"error", describe(*e)}});
        else if (auto& r = std::get<0>(*o); !r)
          log::error(kTarget, "tone-shadow session failed while capture was running", {{"speaker", speaker}, {"error", r.error()}});
        else
          log::error(kTarget, "tone-shadow session stopped while capture was running", {{"speaker", speaker}});
        session.reset();
        stop_capture_inner(in.state, std::string(kTranscriptStopped));
        break;
      }
    }
    // 2. The shutdown signal fired (or its sender went away).
    {
      std::optional<Unit> u;
      if (in.shutdown_rx.try_recv(u) != StopReceiver::TryResult::Empty) {
        log::info(kTarget, "pipeline shutdown signal", {{"speaker", speaker}});
        break;
      }
    }
    // 4. Statistics (checked before waiting so that a busy source cannot starve them).
    auto now = std::chrono::steady_clock::now();
    if (now >= next_stats) {
      stats_tick();
      next_stats = now + T.stats_period;  // missed ticks are skipped
    }
    // 3. The next block, or the source's end.
    // A block already queued is taken without arming a timer: the source hands over several
    // blocks per wake-up, and a timer per block was most of the capture's CPU.
    std::optional<std::optional<audio::SampleBlock>> item;
    {
      std::optional<audio::SampleBlock> ready;
      const auto tr = in.frames_rx.try_recv(ready);
      if (tr == Receiver<audio::SampleBlock>::TryResult::Item) item.emplace(std::move(ready));
      else if (tr == Receiver<audio::SampleBlock>::TryResult::Closed) item.emplace(std::nullopt);
    }
    if (!item) {
      const auto wait = std::min<std::chrono::steady_clock::duration>(T.poll, next_stats - now);
      item = co_await in.frames_rx.wait_for(wait);
    }
    if (!item) continue;
    if (!*item) {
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
        emit_capture_status(*copy);
      }
      break;
    }
    auto& block = **item;

    // Mute and pause, read once for the whole block.
    const bool muted = in.muted && in.muted->load(std::memory_order_relaxed);
    const bool paused = in.paused && in.paused->load(std::memory_order_relaxed);
    if (muted) {
      if (!muted_marker_sent) {
        if (is_mic && in.aec) in.aec->clear_capture_queue();
        if (!session_tx || session_tx->try_send(AudioFrame(stt::Muted{}))) muted_marker_sent = true;
      }
      if (!(!is_mic && in.aec)) continue;  // the system sound keeps feeding the canceller's far end
    } else {
      muted_marker_sent = false;
    }

    auto samples = resampler.process(block);
    if (samples.empty()) continue;
    bool skip_gain = false;
    if (in.aec) {
      if (is_mic) {
        samples = in.aec->process_capture(samples, block.captured);
        skip_gain = true;
      } else {
        in.aec->feed_render(samples, block.captured);
      }
    }
    if (paused || muted) continue;
    if (vad_active) vad->process(samples);
    for (float v : samples) chunk_peak = std::max(chunk_peak, std::fabs(v));
    if (!skip_gain) agc.process(samples, vad_active && vad->in_speech);
    audio::append_pcm16le(chunk, samples);
    if (chunk.size() >= 3200) {
      std::vector<std::uint8_t> pcm = std::move(chunk);
      chunk = audio::new_pcm_buffer();
      if (warmup_until && std::chrono::steady_clock::now() < *warmup_until) {
        chunk_peak = 0.0f;
        continue;
      }
      warmup_until.reset();
      if (session_tx && !session_tx->try_send(AudioFrame(make_chunk(std::move(pcm))))) {
        // A full queue drops the chunk: the transcript can no longer be confirmed as complete.
        if (chunks_dropped++ == 0) log::warn(kTarget, "tone-shadow queue full — audio chunk dropped", {{"speaker", speaker}});
      }
      chunk_peak = 0.0f;
    }
  }

  // Shutdown: what still waits in the canceller for its system sound, uncleaned, then the last
  // partial chunk (even during warm-up), then close the queue and wait.
  if (is_mic && in.aec && !session_ended) {
    const auto rest = in.aec->flush_capture();
    const bool muted = in.muted && in.muted->load(std::memory_order_relaxed);
    const bool paused = in.paused && in.paused->load(std::memory_order_relaxed);
    if (!rest.empty() && !muted && !paused) {
      for (float v : rest) chunk_peak = std::max(chunk_peak, std::fabs(v));
      audio::append_pcm16le(chunk, rest);
    }
  }
  bool last_chunk_delivered = true;
  if (!chunk.empty() && session_tx) {
    asio::steady_timer timer(co_await asio::this_coro::executor, T.final_chunk_wait);
    auto r = co_await (session_tx->send_wait(AudioFrame(make_chunk(std::move(chunk)))) || timer.async_wait(use_awaitable));
    if (r.index() != 0 || !std::get<0>(r)) last_chunk_delivered = false;
  }
  session_tx.reset();

  bool result;
  if (session_ended) {
    result = false;
  } else if (!session) {
    result = true;
  } else {
    auto handle = std::make_shared<rt::JoinHandle<stt::SessionResult>>(std::move(*session));
    auto [otx, orx] = OneShot<Outcome>::make();
    rt::detach(
        [](std::shared_ptr<rt::JoinHandle<stt::SessionResult>> h, Sender<Outcome> tx) -> awaitable<void> {
          try {
            auto r = co_await h->join();
            tx.try_send(Outcome(std::in_place_index<0>, std::move(r)));
          } catch (...) {
            tx.try_send(Outcome(std::in_place_index<1>, std::current_exception()));
          }
        }(handle, std::move(otx)),
        "pipeline session join");
    auto got = co_await orx.wait_for(T.session_join);
    if (!got || !*got) {
      log::warn(kTarget, "tone-shadow shutdown timed out", {{"speaker", speaker}});
      handle->abort();
      (void)co_await orx.wait();
      result = false;
    } else if (auto* e = std::get_if<std::exception_ptr>(&**got)) {
      log::warn(kTarget, "tone-shadow shutdown task failed", {{"speaker", speaker}, {"error", describe(*e)}});
      result = false;
    } else if (auto& r = std::get<0>(**got); !r) {
      log::warn(kTarget, "tone-shadow session exited with error", {{"speaker", speaker}, {"error", r.error()}});
      result = false;
    } else {
      result = true;
    }
  }
  log::info(kTarget, "pipeline exited", {{"speaker", speaker}});
  co_return result && last_chunk_delivered && chunks_dropped == 0;
}

}  // namespace tulor::capture

// The per-channel pipeline with blocks pushed by the test and a stand-in session.
#include <gtest/gtest.h>

#include "audio/echo_canceller.hpp"
#include "capture/fake_session.hpp"
#include "capture/capture.hpp"
#include "fakes/capture_support.hpp"
#include "fakes/join.hpp"
#include "core/log_texts.hpp"

using namespace tulor;
using namespace tulor::capture;
using namespace std::chrono_literals;
using tulor::testkit::FakeSession;
using tulor::testkit::FakeSessions;

namespace {

// Passes frames through unchanged: the canceller's bookkeeping without the signal processing.
struct PassEngine : audio::AecEngine {
  Result<void, std::string> render_frame(std::span<const float, audio::kAecFrame>) override { return {}; }
  Result<bool, std::string> capture_frame(std::span<const float, audio::kAecFrame> in,
                                          std::span<float, audio::kAecFrame> out) override {
    std::copy(in.begin(), in.end(), out.begin());
    return true;
  }
};

struct Harness {
  explicit Harness(events::Emitter events = {}) : state(app::AppState::create(std::move(events))) {}

  app::AppStatePtr state;
  FakeSessions sessions;
  Sender<audio::SampleBlock> src_tx;
  StopSender shutdown_tx;
  std::optional<rt::JoinHandle<bool>> task;

  std::shared_ptr<detail::QueueCore<audio::SampleBlock>> core;
  /// Every pushed block has been taken and processed: the pipeline waits on the source again (it
  /// takes queued blocks without waiting, so it waits only once the queue is empty).
  bool drained() {
    std::lock_guard lock(core->m);
    return core->items.empty() && core->recv_waiter.has_value();
  }

  void start(std::uint8_t channel, std::uint32_t rate, std::uint16_t ch, std::shared_ptr<audio::EchoCanceller> aec = nullptr,
             PipelineTimings t = {}) {
    core = std::make_shared<detail::QueueCore<audio::SampleBlock>>(100000);
    Receiver<audio::SampleBlock> rx(core);
    src_tx = Sender<audio::SampleBlock>(core);
    auto [stx, srx] = make_stop();
    shutdown_tx = std::move(stx);
    {
      auto g = state->capture.lock();
      g->status.running = true;
      g->status.mic_ok = true;
      g->status.loopback_ok = true;
    }
    PipelineInputs in;
    in.state = state;
    in.channel = channel;
    in.frames_rx = std::move(rx);
    in.sample_rate = rate;
    in.channels = ch;
    in.muted = channel == 0 ? state->capture.mic_muted : state->capture.loopback_muted;
    in.paused = state->capture.paused;
    in.aec = std::move(aec);
    in.shutdown_rx = std::move(srx);
    in.start_session = sessions.starter();
    in.timings = t;
    task = testkit::spawn(run_capture_pipeline(std::move(in)));
  }
  void push(const audio::SampleBlock& b) { ASSERT_TRUE(src_tx.try_send(b)); }
  bool finish() {
    shutdown_tx.request_stop();
    auto o = task->join_blocking(30s);
    EXPECT_TRUE(o.has_value());
    return o && std::get<0>(*o);
  }
  std::shared_ptr<FakeSession> session(int ch = 0) {
    (void)eventually([&] { return sessions.get(ch) != nullptr; });
    return sessions.get(ch);
  }
  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds t = 10s) {
    const auto d = std::chrono::steady_clock::now() + t;
    while (!p()) {
      if (std::chrono::steady_clock::now() > d) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

}  // namespace

TEST(Pipeline, ChunkSizesForCommonFormats) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t ch;
    std::size_t frames;  // per block
    bool exact;          // every chunk exactly 3200 bytes
  };
  const Case cases[] = {{16000, 1, 160, true}, {48000, 2, 480, false}, {44100, 1, 441, false}, {44100, 2, 1024, false}};
  for (const auto& c : cases) {
    Harness h;
    h.start(0, c.rate, c.ch);
    auto s = h.session();
    ASSERT_TRUE(s);
    const std::size_t blocks = c.rate * 2 / c.frames;  // about 2 s
    for (std::size_t b = 0; b < blocks; ++b) h.push(audio::SampleBlock(c.frames * c.ch, 0.25f));
    const double expected = blocks * c.frames * 16000.0 / c.rate * 2;
    const std::size_t max_block_bytes = (c.frames * 16000 / c.rate + 2) * 2;
    ASSERT_TRUE(Harness::eventually([&] { return h.drained(); }));
    EXPECT_TRUE(h.finish()) << c.rate;
    auto chunks = s->chunks();
    ASSERT_GE(chunks.size(), 2u);
    std::size_t total = 0;
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
      const auto n = chunks[i].pcm.size();
      total += n;
      if (c.exact) EXPECT_EQ(n, 3200u);
      EXPECT_GE(n, 3200u) << c.rate << " chunk " << i;
      EXPECT_LE(n, 3198u + max_block_bytes) << c.rate << " chunk " << i;
      EXPECT_EQ(chunks[i].speech_verdict, stt::SpeechVerdict::NoVerdict);
    }
    total += chunks.back().pcm.size();
    EXPECT_EQ(chunks.back().pcm.size() % 2, 0u);
    EXPECT_NEAR(static_cast<double>(total), expected, 8.0) << c.rate;
  }
}

TEST(Pipeline, RawPeakIsTakenBeforeGain) {
  Harness h;
  h.start(0, 16000, 1);
  auto s = h.session();
  audio::SampleBlock loud(160, 0.0f);
  loud[7] = 1.0f;  // beyond the limiter's ceiling
  for (int i = 0; i < 10; ++i) h.push(audio::SampleBlock(160, 0.0f));
  for (int i = 0; i < 10; ++i) h.push(i == 3 ? loud : audio::SampleBlock(160, 0.5f));
  ASSERT_TRUE(Harness::eventually([&] { return s->chunks().size() == 2; }));
  EXPECT_TRUE(h.finish());
  auto chunks = s->chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].raw_peak, 0);
  EXPECT_EQ(chunks[1].raw_peak, 32767);
  // The gain stage limited the full-scale sample below full scale in the PCM itself.
  const auto& pcm = chunks[1].pcm;
  const auto sample = static_cast<std::int16_t>(pcm[(3 * 160 + 7) * 2] | pcm[(3 * 160 + 7) * 2 + 1] << 8);
  EXPECT_LT(sample, 32767);
  EXPECT_EQ(peak_to_i16(0.5f), 16383);
}

TEST(Pipeline, MuteMarkerOncePerPeriodRetriedWhenFullAndNeverForPause) {
  Harness h;
  h.sessions.configure = [](FakeSession& f) { f.stall = true; };
  h.start(0, 16000, 1);
  auto s = h.session();
  const audio::SampleBlock block(160, 0.1f);
  // Pause: nothing is sent and no marker.
  h.state->capture.paused->store(true);
  for (int i = 0; i < 30; ++i) h.push(block);
  ASSERT_TRUE(Harness::eventually([&] { return h.drained(); }));
  // Fill the session queue while it stalls (64 chunks, the rest dropped), then mute: the marker is
  // refused while the queue is full.
  h.state->capture.paused->store(false);
  for (int i = 0; i < 64 * 10 + 30; ++i) h.push(block);
  ASSERT_TRUE(Harness::eventually([&] { return h.drained(); }));
  h.state->capture.mic_muted->store(true);
  for (int i = 0; i < 5; ++i) h.push(block);
  ASSERT_TRUE(Harness::eventually([&] { return h.drained(); }));
  s->stall = false;
  ASSERT_TRUE(Harness::eventually([&] { return s->chunks().size() == 64; })) << s->chunks().size();
  EXPECT_EQ(s->muted_count(), 0u);
  // The next muted block places it; further muted blocks add nothing.
  h.push(block);
  ASSERT_TRUE(Harness::eventually([&] { return s->muted_count() == 1; }));
  for (int i = 0; i < 20; ++i) h.push(block);
  ASSERT_TRUE(Harness::eventually([&] { return h.drained(); }));
  // Unmuted audio flows again (one whole chunk), then a second mute period gives a second marker.
  h.state->capture.mic_muted->store(false);
  for (int i = 0; i < 10; ++i) h.push(block);
  ASSERT_TRUE(Harness::eventually([&] { return s->chunks().size() == 65; }));
  h.state->capture.mic_muted->store(true);
  h.push(block);
  ASSERT_TRUE(Harness::eventually([&] { return s->muted_count() == 2; }));
  EXPECT_FALSE(h.finish()) << "chunks were dropped on the full queue: the transcript is not confirmed";
  EXPECT_EQ(s->muted_count(), 2u);
  EXPECT_EQ(s->chunks().size(), 65u);
  for (auto& c : s->chunks()) EXPECT_EQ(c.pcm.size(), 3200u);
}

TEST(Pipeline, WarmUpDiscardsOnlyOnTheEchoCancelledMicrophone) {
  // A warm-up long enough that a loaded machine still handles the first blocks inside it.
  const PipelineTimings warmup{.aec_warmup = 1500ms};
  auto aec = std::make_shared<audio::EchoCanceller>(std::make_unique<PassEngine>());
  Harness mic, sys;
  sys.start(1, 16000, 1, aec, warmup);
  mic.start(0, 16000, 1, aec, warmup);
  const auto started = std::chrono::steady_clock::now();
  auto ms = mic.session(0), ss = sys.session(1);
  const audio::SampleBlock block(160, 0.2f);
  // System sound goes first each time, so every microphone frame finds its far-end frame waiting
  // (blocks without capture times are paired in arrival order).
  for (int i = 0; i < 20; ++i) sys.push(block);  // 200 ms: inside the warm-up
  ASSERT_TRUE(Harness::eventually([&] { return ss->chunks().size() == 2 && sys.drained(); }));
  for (int i = 0; i < 20; ++i) mic.push(block);
  ASSERT_TRUE(Harness::eventually([&] { return mic.drained(); }));
  EXPECT_TRUE(ms->chunks().empty());
  std::this_thread::sleep_until(started + 2500ms);
  for (int i = 0; i < 25; ++i) sys.push(block);  // after the warm-up, with a partial chunk left over
  ASSERT_TRUE(Harness::eventually([&] { return sys.drained(); }));
  for (int i = 0; i < 25; ++i) mic.push(block);
  ASSERT_TRUE(Harness::eventually([&] { return ms->chunks().size() == 2 && mic.drained(); })) << ms->chunks().size() << " chunks, drained " << mic.drained();
  EXPECT_TRUE(mic.finish());
  EXPECT_TRUE(sys.finish());
  EXPECT_EQ(ms->chunks().size(), 3u);  // two whole chunks and the final partial one
  EXPECT_EQ(ms->chunks().back().pcm.size(), 1600u);

  // A final chunk during the warm-up is still sent.
  Harness early;
  early.start(0, 16000, 1, std::make_shared<audio::EchoCanceller>(std::make_unique<PassEngine>()),
              PipelineTimings{.aec_warmup = 5000ms});
  auto es = early.session(0);
  for (int i = 0; i < 25; ++i) early.push(block);
  ASSERT_TRUE(Harness::eventually([&] { return early.drained(); }));
  EXPECT_TRUE(early.finish());
  // Without any system sound the canceller held the microphone back (at most 300 ms, here all
  // 250 ms); the stop hands it over uncleaned, in the final chunk.
  ASSERT_EQ(es->chunks().size(), 1u);
  EXPECT_EQ(es->chunks()[0].pcm.size(), 8000u);
}

TEST(Pipeline, SourceClosedDuringRunReportsAndDuringStopDoesNot) {
  testkit::EventRecorder events;
  Harness h(events.emitter());
  h.start(0, 16000, 1);
  h.session();
  h.src_tx.close();
  auto o = h.task->join_blocking(10s);
  ASSERT_TRUE(o);
  auto st = h.state->capture.lock()->status;
  EXPECT_FALSE(st.mic_ok);
  EXPECT_TRUE(st.running);  // the other channel still runs
  EXPECT_EQ(st.error, std::optional<std::string>(kMicLost));
  ASSERT_EQ(events.raw_named("capture-status").size(), 1u);
  EXPECT_EQ(events.raw_named("capture-status")[0],
            R"({"running":true,"paused":false,"mic_ok":false,"loopback_ok":true,"error":"Микрофон отключился — перезапустите захват","warming_up":false})");

  // The second channel lost too: running turns false.
  Harness k(events.emitter());
  k.start(1, 16000, 1);
  {
    auto g = k.state->capture.lock();
    g->status.mic_ok = false;
  }
  k.session(1);
  k.src_tx.close();
  ASSERT_TRUE(testkit::ended_cleanly(*k.task, 10s));
  EXPECT_FALSE(k.state->capture.lock()->status.running);
  EXPECT_EQ(k.state->capture.lock()->status.error, std::optional<std::string>(kLoopbackLost));

  // During a stop the end is expected: no change, no event.
  Harness q(events.emitter());
  q.start(0, 16000, 1);
  q.session();
  q.state->capture.lock()->stop_requested = true;
  const auto before = events.raw_named("capture-status").size();
  q.src_tx.close();
  ASSERT_TRUE(testkit::ended_cleanly(*q.task, 10s));
  EXPECT_TRUE(q.state->capture.lock()->status.mic_ok);
  EXPECT_EQ(events.raw_named("capture-status").size(), before);
}

TEST(Pipeline, SessionEndingDuringCaptureStopsTheRun) {
  testkit::EventRecorder events;
  Harness h(events.emitter());
  h.start(0, 16000, 1);
  auto s = h.session();
  auto [coach_tx, coach_rx] = make_stop();
  h.state->coach.lock()->answer_cancel = std::move(coach_tx);
  s->end(stt::SessionResult(unexpected(std::string("a previous Soniox session drain failed"))));
  auto o = h.task->join_blocking(10s);
  ASSERT_TRUE(o);
  EXPECT_FALSE(std::get<0>(*o));
  auto st = h.state->capture.lock()->status;
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.error, std::optional<std::string>(kTranscriptStopped));
  EXPECT_TRUE(coach_rx.stop_requested());  // the teardown also ended a streaming answer
}

TEST(Pipeline, ShutdownResults) {
  // Session error on close: false.
  {
    Harness h;
    h.sessions.configure = [](FakeSession& s) { s.close_result = unexpected(std::string("Soniox stream ended before finished")); };
    h.start(0, 16000, 1);
    h.push(audio::SampleBlock(160, 0.1f));
    h.session();
    EXPECT_FALSE(h.finish());
  }
  // Session hangs after its queue closed: bounded wait, then aborted: false.
  {
    Harness h;
    h.sessions.configure = [](FakeSession& s) { s.hang_on_close = true; };
    PipelineTimings t;
    t.session_join = 300ms;
    h.start(0, 16000, 1, nullptr, t);
    h.session();
    testkit::LogRecorder logs;
    EXPECT_FALSE(h.finish());
    EXPECT_EQ(logs.count(log::texts::kSttShutdownTimedOut), 1u);
  }
  // Chunks dropped on a full queue, though the session then confirms what it got: false.
  {
    Harness h;
    h.sessions.configure = [](FakeSession& s) { s.stall = true; };
    h.start(0, 16000, 1);
    auto s = h.session();
    testkit::LogRecorder logs;
    for (int i = 0; i < 64 * 10 + 50; ++i) h.push(audio::SampleBlock(160, 0.1f));
    ASSERT_TRUE(Harness::eventually([&] { return h.drained(); }));
    s->stall = false;
    ASSERT_TRUE(Harness::eventually([&] { return s->chunks().size() == 64; }));
    EXPECT_FALSE(h.finish());
    EXPECT_EQ(logs.count(log::texts::kSttQueueFull), 1u);
  }
  // Final chunk refused (queue stays full): false.
  {
    Harness h;
    h.sessions.configure = [](FakeSession& s) { s.stall = true; };
    PipelineTimings t;
    t.final_chunk_wait = 200ms;
    h.start(0, 16000, 1, nullptr, t);
    auto s = h.session();
    for (int i = 0; i < 64 * 10 + 5; ++i) h.push(audio::SampleBlock(160, 0.1f));
    ASSERT_TRUE(Harness::eventually([&] { return h.drained(); }));
    // The session reads again only once the pipeline has given up on the final chunk and let go of
    // the session's queue, so that the session then ends well and only the refused chunk fails.
    std::thread release([s] {
      (void)Harness::eventually([&] { return s->input_closed.load(); }, 60s);
      s->stall = false;
    });
    EXPECT_FALSE(h.finish());
    release.join();
  }
}

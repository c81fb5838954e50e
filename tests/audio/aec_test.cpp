#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <numeric>

#include "audio/echo_canceller.hpp"
#include "fakes/rigs.hpp"
#include "log_capture.hpp"
#include "echo_scene.hpp"
#include "signals.hpp"
#include "core/log_texts.hpp"
#include "root/environment.hpp"

namespace tulor::audio {
namespace {

using testaudio::LogCapture;
using testaudio::ScopedEnv;

// ---- settings -------------------------------------------------------------------------------------

TEST(AecSettings, DelayParsingTable) {
  constexpr std::int32_t kNone = -1;  // invalid or unset: the delay is estimated
  struct Case {
    const char* value;
    std::int32_t expected;
  } cases[] = {
      {nullptr, kNone}, {"-50", 0},          {"700", 500},          {"+30", 30},          {" 42 ", 42},
      {"", kNone},      {"   ", kNone},      {"+", kNone},          {"-", kNone},         {"12a", kNone},
      {"1 2", kNone},   {"0x10", kNone},     {"2147483647", 500},   {"2147483648", kNone}, {"-2147483648", 0},
      {"-2147483649", kNone}, {"\xff\xfe", kNone}, {"500", 500}, {"0", 0},
  };
  for (const auto& c : cases) {
    auto v = c.value ? std::optional<std::string>(c.value) : std::nullopt;
    EXPECT_EQ(AecSettings::parse_delay_ms(v).value_or(kNone), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// The root reads the switch and the delay from the environment at start-up.
TEST(AecSettings, SwitchAndDelayFromEnvironment) {
  struct SwitchCase {
    const char* value;
    bool on;
  } switches[] = {{nullptr, true}, {" Off ", false}, {"FALSE", false}, {"no", false}, {"0", false},
                  {"disabled", true}, {"1", true}, {"", true}};
  for (const auto& c : switches) {
    ScopedEnv e("TULOR_ASSISTANT_AEC", c.value);
    EXPECT_EQ(root::aec_settings_from_env().enabled, c.on) << (c.value ? c.value : "(unset)");
  }
  {
    ScopedEnv e("TULOR_ASSISTANT_AEC_DELAY_MS", " 140 ");
    EXPECT_EQ(root::aec_settings_from_env().delay_ms, std::optional<std::int32_t>(140));
  }
  ScopedEnv e("TULOR_ASSISTANT_AEC_DELAY_MS", nullptr);
  EXPECT_EQ(root::aec_settings_from_env().delay_ms, std::nullopt);
}

TEST(AecBuild, DefaultsEstimateTheDelayAndTheSettingFixesIt) {
  {
    LogCapture logs;
    auto aec = build_echo_canceller();
    ASSERT_NE(aec, nullptr);
    auto on = logs.with_message(log::texts::kAecOn);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*LogCapture::value(on[0], "delay_ms")), "estimated");
    EXPECT_EQ(std::get<bool>(*LogCapture::value(on[0], "agc2")), false);
    ASSERT_NE(LogCapture::value(on[0], "engine"), nullptr);
    EXPECT_EQ(aec->delay_ms(), EchoCanceller::kInitialDelayMs);
  }
  LogCapture logs;
  auto aec = build_echo_canceller({.delay_ms = 140});
  ASSERT_NE(aec, nullptr);
  EXPECT_EQ(std::get<std::string>(*LogCapture::value(logs.with_message(log::texts::kAecOn)[0], "delay_ms")), "140");
  EXPECT_EQ(aec->delay_ms(), 140);
}

TEST(AecBuild, SwitchedOffGivesNoCanceller) {
  LogCapture logs;
  EXPECT_EQ(build_echo_canceller({.enabled = false}), nullptr);
  EXPECT_EQ(logs.with_message(log::texts::kAecOff).size(), 1u);
}

// ---- queues, with a scripted engine -------------------------------------------------------------

struct ScriptedEngine : AecEngine {
  struct Shared {
    std::vector<std::vector<float>> render, capture;
    bool fail_render = false, fail_capture = false, no_output = false;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  Result<void, std::string> render_frame(std::span<const float, kAecFrame> f) override {
    s->render.emplace_back(f.begin(), f.end());
    if (s->fail_render) return unexpected(std::string("render broke"));
    return {};
  }
  Result<bool, std::string> capture_frame(std::span<const float, kAecFrame> f,
                                          std::span<float, kAecFrame> out) override {
    s->capture.emplace_back(f.begin(), f.end());
    if (s->fail_capture) {
      std::fill(out.begin(), out.end(), 99.0f);  // a failing engine may scribble; must not leak out
      return unexpected(std::string("capture broke"));
    }
    if (s->no_output) return false;
    for (std::size_t i = 0; i < kAecFrame; ++i) out[i] = -f[i];  // "cleaned": sign flipped
    return true;
  }
};

std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// With the initial delay (60 ms) less the residual the library is told about (50 ms), the capture
// frame at position p is paired with the system sound at p - 160.
TEST(EchoCancellerQueues, WholeFramesInLockstepWithTheSystemSoundOfTheirMoment) {
  ScriptedEngine eng;
  auto s = eng.s;
  EchoCanceller aec(std::make_unique<ScriptedEngine>(std::move(eng)));
  aec.feed_render(ramp(1000, 0));
  EXPECT_TRUE(s->render.empty());  // the far end waits in the ring for its microphone frame

  EXPECT_TRUE(aec.process_capture(ramp(100, 0)).empty());
  auto out = aec.process_capture(ramp(300, 100));
  ASSERT_EQ(out.size(), 320u);
  EXPECT_EQ(out[0], -0.0f);
  EXPECT_EQ(out[319], -319.0f);
  EXPECT_EQ(aec.capture_queued(), 80u);
  ASSERT_EQ(s->render.size(), 2u);
  EXPECT_EQ(s->render[0], std::vector<float>(160, 0.0f));  // before the system sound began
  EXPECT_EQ(s->render[1], ramp(160, 0));
  EXPECT_EQ(aec.frame_seq(), 1u + 4);

  // Muted: the queued 80 are gone, the next frame starts with the first new sample.
  aec.clear_capture_queue();
  out = aec.process_capture(ramp(160, 1000));
  ASSERT_EQ(out.size(), 160u);
  EXPECT_EQ(s->capture.back().front(), 1000.0f);

  // System sound ended: queued remainder then the whole block, untouched, engine not used again.
  EXPECT_TRUE(aec.process_capture(ramp(30, 5000)).empty());
  aec.clear_render_active();
  const auto calls = s->capture.size();
  out = aec.process_capture(ramp(7, 6000));
  ASSERT_EQ(out.size(), 37u);
  EXPECT_EQ(out[0], 5000.0f);
  EXPECT_EQ(out[29], 5029.0f);
  EXPECT_EQ(out[30], 6000.0f);
  EXPECT_EQ(aec.process_capture(ramp(500, 0)).size(), 500u);
  EXPECT_EQ(s->capture.size(), calls);
  EXPECT_EQ(aec.capture_queued(), 0u);
}

TEST(EchoCancellerQueues, MicrophoneWaitsBoundedForLateSystemSound) {
  ScriptedEngine eng;
  auto s = eng.s;
  EchoCanceller aec(std::make_unique<ScriptedEngine>(std::move(eng)));
  std::size_t out = 0;
  for (int i = 0; i < 10; ++i) out += aec.process_capture(ramp(160, 0)).size();
  EXPECT_EQ(out, 0u);
  aec.feed_render(ramp(800, 0));
  out += aec.process_capture(ramp(160, 0)).size();
  EXPECT_EQ(out, 5u * 160);  // up to the system sound received (and the interpolator's reach)
  // The system sound stalls: a frame waits at most kMaxCaptureWaitMs, then goes with silence.
  for (int i = 0; i < 40; ++i) out += aec.process_capture(ramp(160, 0)).size();
  EXPECT_LE(aec.capture_queued(), std::size_t(EchoCanceller::kMaxCaptureWaitMs) * 16);
  EXPECT_GE(aec.capture_queued(), std::size_t(EchoCanceller::kMaxCaptureWaitMs) * 16 - 160);
  // Shutdown hands the rest back uncleaned.
  const auto rest = aec.flush_capture();
  EXPECT_EQ(out + rest.size(), 51u * 160);
  EXPECT_EQ(aec.capture_queued(), 0u);
}

// Blocks are paired by their capture times, not by the order in which they arrive: the system
// sound arriving 50 ms late, or in one burst, changes nothing.
TEST(EchoCancellerQueues, CaptureTimesPairTheStreamsWhateverTheArrivalOrder) {
  const auto t0 = CaptureTime{} + std::chrono::hours(5);
  auto at = [&](int block) { return t0 + std::chrono::milliseconds(10 * block); };
  for (int late : {0, 5, 30}) {
    ScriptedEngine eng;
    auto s = eng.s;
    EchoCanceller aec(std::make_unique<ScriptedEngine>(std::move(eng)));
    for (int b = 0; b < 60 + late; ++b) {
      if (b >= late) aec.feed_render(std::vector<float>(160, float(b - late)), at(b - late));
      if (b < 60) aec.process_capture(std::vector<float>(160, 0.5f), at(b));
    }
    (void)aec.process_capture({});
    ASSERT_GE(s->render.size(), 50u) << late;
    // Capture frame k gets the system sound block k - 1 (10 ms earlier).
    for (std::size_t k = 1; k < 50; ++k) EXPECT_EQ(s->render[k], std::vector<float>(160, float(k - 1))) << late << " " << k;
  }
}

TEST(EchoCancellerQueues, FailuresUseTheRawFrameAndAreLoggedOncePerSide) {
  ScriptedEngine eng;
  auto s = eng.s;
  s->fail_render = s->fail_capture = true;
  EchoCanceller aec(std::make_unique<ScriptedEngine>(std::move(eng)));
  LogCapture logs;
  aec.feed_render(ramp(2000, 0));
  for (int i = 0; i < 3; ++i) {
    auto out = aec.process_capture(ramp(320, 10));
    ASSERT_EQ(out.size(), 320u);
    EXPECT_EQ(out, ramp(320, 10));  // raw, not the engine's scribbles
  }
  auto r = logs.with_message(log::texts::kAecRenderFrameFailed);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].level, log::Level::Debug);
  auto c = logs.with_message(log::texts::kAecCaptureFrameFailed);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].level, log::Level::Warn);
  EXPECT_EQ(std::get<std::string>(*LogCapture::value(c[0], "error")), "capture broke");

  // No frame waiting at the output: the unprocessed samples stand in, without a log.
  s->fail_capture = false;
  s->no_output = true;
  EXPECT_EQ(aec.process_capture(ramp(160, 3)), ramp(160, 3));
  EXPECT_EQ(logs.with_message(log::texts::kAecCaptureFrameFailed).size(), 1u);
}

// The two pipelines call from different threads; each call must run alone in the engine.
TEST(EchoCancellerQueues, TwoThreadsNeverOverlapInsideTheEngine) {
  struct Exclusive : AecEngine {
    std::atomic<int>* inside;
    std::atomic<int>* overlaps;
    void enter() {
      if (inside->fetch_add(1) != 0) overlaps->fetch_add(1);
      for (volatile int i = 0; i < 20000; ++i) {
      }
      inside->fetch_sub(1);
    }
    Result<void, std::string> render_frame(std::span<const float, kAecFrame>) override {
      enter();
      return {};
    }
    Result<bool, std::string> capture_frame(std::span<const float, kAecFrame> f,
                                            std::span<float, kAecFrame> out) override {
      enter();
      std::copy(f.begin(), f.end(), out.begin());
      return true;
    }
  };
  std::atomic<int> inside{0}, overlaps{0};
  auto eng = std::make_unique<Exclusive>();
  eng->inside = &inside;
  eng->overlaps = &overlaps;
  EchoCanceller aec(std::move(eng));
  std::size_t out_samples = 0;
  std::thread render([&] {
    for (int i = 0; i < 3000; ++i) aec.feed_render(std::vector<float>(100, 0.1f));
  });
  for (int i = 0; i < 3000; ++i) out_samples += aec.process_capture(std::vector<float>(100, 0.2f)).size();
  render.join();
  out_samples += aec.process_capture({}).size();  // what waited for the system sound
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_samples, 300000u / 160 * 160);
  EXPECT_EQ(aec.capture_queued(), 300000u % 160);
  EXPECT_EQ(aec.frame_seq(), 1u + 2 * (300000u / 160));
}

// ---- the delay estimator ---------------------------------------------------------------------------

// Noise in syllable-like bursts (far) and the same heard `delay_ms` later under steady noise (near).
struct BurstEcho {
  std::vector<float> far, near;
  BurstEcho(std::size_t n, int delay_ms, std::uint32_t seed) : far(n), near(n) {
    auto noise = testaudio::white_noise(n, 0.3f, seed);
    auto floor = testaudio::white_noise(n, 0.01f, seed + 1);
    std::uint32_t x = seed;
    float gain = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 1600 == 0) x = x * 1664525u + 1013904223u, gain = (x >> 28) < 9 ? float(x >> 28) / 9.0f : 0.0f;
      far[i] = noise[i] * gain;
    }
    const std::size_t d = std::size_t(delay_ms) * 16;
    for (std::size_t i = 0; i < n; ++i) near[i] = (i >= d ? 0.3f * far[i - d] : 0.0f) + floor[i];
  }
};

TEST(EchoDelayEstimator, FindsTheDelayOfBurstsAndNothingInSilence) {
  for (int delay_ms : {0, 10, 87, 230, 300, 480}) {
    const std::size_t n = 6 * 16000;
    auto [far, near] = BurstEcho(n, delay_ms, 11);
    EchoDelayEstimator est;
    for (std::size_t i = 0; i < n; i += 160) {
      est.add_far(std::int64_t(i), std::span(far).subspan(i, 160));
      est.add_near(std::int64_t(i), std::span(near).subspan(i, 160));
    }
    const auto e = est.estimate();
    ASSERT_TRUE(e) << delay_ms;
    EXPECT_NEAR(e->delay_ms, delay_ms, 5.0) << delay_ms;
    EXPECT_GT(e->score, EchoDelayEstimator::kMinScore);

    EchoDelayEstimator quiet;  // the far end silent: no estimate
    for (std::size_t i = 0; i < n; i += 160) {
      quiet.add_far(std::int64_t(i), std::vector<float>(160, 0.0f));
      quiet.add_near(std::int64_t(i), std::span(near).subspan(i, 160));
    }
    EXPECT_FALSE(quiet.estimate()) << delay_ms;
  }
}

// The system-sound stream starts later than the microphone (its source's first block comes later):
// the delay is still found as soon as the far end covers enough of the window, not only once the
// microphone's first hops have left the 4 s window.
TEST(EchoDelayEstimator, FindsTheDelaySoonWhenTheSystemSoundStartsLater) {
  for (int start_ms : {0, 300, 700}) {
    const std::size_t n = 3 * 16000, far_start = std::size_t(start_ms) * 16;
    auto [far, near] = BurstEcho(n, 80, 21);
    EchoDelayEstimator est;
    for (std::size_t i = 0; i < n; i += 160) {
      if (i >= far_start) est.add_far(std::int64_t(i), std::span(far).subspan(i, 160));
      est.add_near(std::int64_t(i), std::span(near).subspan(i, 160));
    }
    const auto e = est.estimate();
    ASSERT_TRUE(e) << start_ms;
    EXPECT_NEAR(e->delay_ms, 80.0, 5.0) << start_ms;
  }
}

// ---- the delay to the sample --------------------------------------------------------------------------

// Noise bursts (far) and the same `delay` samples later, fractional delays included, under a noise floor.
struct FineEcho {
  std::vector<float> far, near;
  FineEcho(std::size_t n, double delay, std::uint32_t seed) : near(n) {
    BurstEcho bursts(n, 0, seed);
    far = std::move(bursts.far);
    const auto floor = testaudio::white_noise(n, 0.005f, seed + 2);
    for (std::size_t i = 0; i < n; ++i) near[i] = 0.3f * testaudio::EchoScene::at(far, double(i) - delay) + floor[i];
  }
};

TEST(EchoDelayRefinement, FindsTheDelayToTheSampleOrSaysItCannot) {
  constexpr std::int64_t kWindow = 8000, kSpan = 320;
  struct Case {
    double delay;        // samples
    double coarse;       // where the search is centred
    bool found;
  } cases[] = {
      {1000.0, 1000, true}, {1000.4, 1040, true}, {2571.7, 2500, true}, {37.25, 0, true},
      {1000.0, 1400, false},  // outside the searched lags: the peak would sit on the edge
  };
  for (const auto& c : cases) {
    const std::size_t n = 3 * 16000;
    FineEcho e(n, c.delay, 5);
    const auto min_lag = std::int64_t(c.coarse) - kSpan, max_lag = std::int64_t(c.coarse) + kSpan;
    // The far view covers every lag searched: [p0 - max_lag, p0 - min_lag + kWindow). A negative
    // min_lag reaches past the near window's end, so the window ends that much earlier.
    const std::int64_t p0 = std::int64_t(n) - kWindow + std::min<std::int64_t>(min_lag, 0);
    ASSERT_GE(p0 - max_lag, 0) << c.delay;
    ASSERT_LE(p0 - min_lag + kWindow, std::int64_t(n)) << c.delay;
    std::span<const float> near(e.near.data() + p0, kWindow);
    std::span<const float> far(e.far.data() + (p0 - max_lag), std::size_t(kWindow + 2 * kSpan));
    const auto r = refine_echo_delay(near, far, min_lag, max_lag);
    ASSERT_EQ(r.has_value(), c.found) << c.delay << " around " << c.coarse;
    if (!r) continue;
    EXPECT_NEAR(r->lag, c.delay, 0.2) << c.delay;
    EXPECT_GT(r->score, 0.5) << c.delay;  // lower between samples: white noise up to 8 kHz
  }
  // Nothing to go by: a silent far end, or spans that do not fit together.
  FineEcho e(16000, 500, 9);
  std::vector<float> silent(kWindow + 2 * kSpan, 0.0f);
  EXPECT_FALSE(refine_echo_delay(std::span(e.near).first(kWindow), silent, 500 - kSpan, 500 + kSpan));
  EXPECT_FALSE(refine_echo_delay(std::span(e.near).first(kWindow), std::span(e.far).first(kWindow), 180, 820));
  EXPECT_FALSE(refine_echo_delay({}, {}, 0, 0));
}

// Through the canceller: on a clean delay the system sound reaches the engine so that the echo in
// the microphone frames lags it by a fixed place within the library's 64-sample blocks (12), after
// the delay is found, and again after the path has drifted.
TEST(EchoDelayRefinement, TheCancellerPlacesTheEchoWithinTheLibrarysBlocks) {
  for (double delay : {1000.0, 1011.6, 2570.3}) {
    ScriptedEngine eng;
    auto s = eng.s;
    EchoCanceller aec(std::make_unique<ScriptedEngine>(std::move(eng)));
    const std::size_t n = 8 * 16000;
    FineEcho e(n, delay, 13);
    const auto t0 = CaptureTime{} + std::chrono::hours(1);
    for (std::size_t i = 0; i + 160 <= n; i += 160) {
      aec.feed_render(std::span(e.far).subspan(i, 160), testaudio::EchoScene::far_time(t0, i));
      (void)aec.process_capture(std::span(e.near).subspan(i, 160), testaudio::EchoScene::far_time(t0, i));
    }
    EXPECT_NEAR(aec.delay_ms(), delay / 16, 1.0) << delay;
    // The last second of what the engine got: the microphone's lag behind the system sound.
    std::vector<float> render, capture;
    for (std::size_t f = s->render.size() - 100; f < s->render.size(); ++f) {
      render.insert(render.end(), s->render[f].begin(), s->render[f].end());
      capture.insert(capture.end(), s->capture[f].begin(), s->capture[f].end());
    }
    const std::int64_t span = 1200, w = 8000;
    const auto r = refine_echo_delay(std::span(capture).subspan(std::size_t(span), w),
                                     std::span(render).first(std::size_t(w + 2 * span)), -span, span);
    ASSERT_TRUE(r) << delay;
    const double place = std::fmod(r->lag, 64.0);
    EXPECT_NEAR(place < 0 ? place + 64 : place, 12.0, 1.0) << delay << ": lag in the engine " << r->lag;
  }
}

// ---- real signals through the library ------------------------------------------------------------

using testaudio::EchoFigures;
using testaudio::EchoScene;

// Feeds the scene in 10 ms blocks stamped with their capture times; the system sound reaches the
// canceller `late_blocks` blocks after the microphone's block of the same moment.
EchoFigures run_scene(const EchoScene& sc, std::shared_ptr<EchoCanceller> aec, int late_blocks = 0) {
  std::vector<float> out;
  out.reserve(sc.mic.size());
  const auto t0 = CaptureTime{} + std::chrono::hours(1);
  const std::size_t n = sc.mic.size() / kAecFrame;
  for (std::size_t b = 0; b < n + late_blocks; ++b) {
    if (b >= std::size_t(late_blocks)) {
      const std::size_t r = (b - late_blocks) * kAecFrame;
      aec->feed_render(std::span(sc.far).subspan(r, kAecFrame), EchoScene::far_time(t0, r));
    }
    if (b < n) {
      const std::size_t i = b * kAecFrame;
      auto y = aec->process_capture(std::span(sc.mic).subspan(i, kAecFrame), sc.mic_time(t0, i));
      out.insert(out.end(), y.begin(), y.end());
    }
  }
  auto rest = aec->flush_capture();
  out.insert(out.end(), rest.begin(), rest.end());
  return testaudio::measure_scene(sc, out);
}

void print(const std::string& what, const EchoFigures& f) {
  std::printf("[aec] %-44s echo reduction %5.1f dB (first %5.1f, last %5.1f), near end %+5.2f dB, "
              "double talk %+5.2f dB\n",
              what.c_str(), f.erle(), f.erle_first, f.erle_last, f.near_change, f.double_talk);
}

class EchoCancellerOnSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    TULOR_REQUIRE_RIG(testaudio::have_tools(), "espeak-ng and sox", "scripts/setup installs them");
    voices = EchoScene::voices(dir.path);
    ASSERT_TRUE(voices.ok());
  }
  testaudio::TempDir dir;
  EchoScene::Voices voices;
};

// With the defaults and no setting: every echo delay from 10 to 300 ms, with the microphone's
// clock up to 100 ppm off, and with the system sound arriving 50 ms late. The benchmark
// (bench/echo_table_bench) prints the whole table; the floors here are the goals.
TEST_F(EchoCancellerOnSpeech, DefaultsCancelEveryDesktopDelayWithDrift) {
  struct Case {
    int delay_ms;
    double ppm;
    int late_blocks;
  } cases[] = {{10, 100, 0}, {20, 0, 5}, {40, -100, 0}, {80, 100, 0}, {150, -100, 0}, {300, 100, 0}, {300, -100, 5}};
  for (const auto& c : cases) {
    const auto sc = EchoScene::make(dir.path, voices, c.delay_ms, c.ppm);
    ASSERT_TRUE(sc.ok);
    auto aec = build_echo_canceller();
    ASSERT_NE(aec, nullptr);
    const auto f = run_scene(sc, aec, c.late_blocks);
    const std::string what = std::to_string(c.delay_ms) + " ms, " + std::to_string(int(c.ppm)) + " ppm, sys " +
                             std::to_string(c.late_blocks * 10) + " ms late";
    print(what, f);
    EXPECT_GE(f.erle(), 40.0) << what;
    EXPECT_LE(std::abs(f.near_change), 1.0) << what;
    EXPECT_GE(f.double_talk, -6.0) << what;
    EXPECT_LE(f.output_lag, 320u) << what;  // no delay line in front of the canceller any more
    EXPECT_NEAR(aec->delay_ms(), c.delay_ms, 16.0) << what;  // within the hysteresis
  }
}

// A new echo path mid-meeting (another output device): the estimate follows it.
TEST_F(EchoCancellerOnSpeech, TheDelayFollowsAChangedEchoPath) {
  const auto first = EchoScene::make(dir.path, voices, 40);
  auto second = EchoScene::make(dir.path, voices, 220);
  ASSERT_TRUE(first.ok && second.ok);
  auto aec = build_echo_canceller();
  ASSERT_NE(aec, nullptr);
  (void)run_scene(first, aec);
  EXPECT_NEAR(aec->delay_ms(), 40, 12.0);
  // The second scene continues the same streams 40 s later.
  const auto t0 = CaptureTime{} + std::chrono::hours(1) + std::chrono::seconds(EchoScene::kSeconds);
  std::vector<float> out;
  for (std::size_t i = 0; i + kAecFrame <= second.mic.size(); i += kAecFrame) {
    aec->feed_render(std::span(second.far).subspan(i, kAecFrame), testaudio::EchoScene::far_time(t0, i));
    auto y = aec->process_capture(std::span(second.mic).subspan(i, kAecFrame), second.mic_time(t0, i));
    out.insert(out.end(), y.begin(), y.end());
  }
  auto rest = aec->flush_capture();
  out.insert(out.end(), rest.begin(), rest.end());
  const auto f = testaudio::measure_scene(second, out);
  print("path changed from 40 to 220 ms", f);
  EXPECT_NEAR(aec->delay_ms(), 220, 12.0);
  EXPECT_GE(f.erle(), 40.0);
}

// The setting overrides the estimate: right, it cancels; wrong, it is still obeyed.
TEST_F(EchoCancellerOnSpeech, TheDelaySettingOverridesTheEstimate) {
  const auto sc = EchoScene::make(dir.path, voices, 150);
  ASSERT_TRUE(sc.ok);
  {
    const auto f = run_scene(sc, build_echo_canceller({.delay_ms = 150}));
    print("150 ms path, delay set to 150 ms", f);
    EXPECT_GE(f.erle(), 40.0);
  }
  auto aec = build_echo_canceller({.delay_ms = 0});
  const auto f = run_scene(sc, aec);
  print("150 ms path, delay set to 0 ms", f);
  EXPECT_LT(f.erle(), 20.0);
  EXPECT_EQ(aec->delay_ms(), 0);
}

}  // namespace
}  // namespace tulor::audio

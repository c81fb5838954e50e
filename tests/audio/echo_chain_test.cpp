// The echo canceller with its defaults, driven as the capture pipelines drive it (48 kHz stereo
// microphone, system sound mixed to mono, 10 ms blocks with capture times in groups of four, both
// through their resamplers). Floors on a few rows of bench/echo_table_bench, so that a change
// cannot quietly lose them; the bench prints the whole table.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "device_echo_scene.hpp"
#include "log_capture.hpp"

namespace tulor::audio {
namespace {

namespace ta = testaudio;

std::string describe(const ta::SceneSetup& s, int late_groups) {
  return std::to_string(s.delay_ms) + (s.layout == ta::SceneLayout::Jump ? " > " + std::to_string(s.jump_to_ms) : "") +
         " ms path, " + std::to_string(int(s.ppm)) + " ppm, system sound " + std::to_string(late_groups * 40) + " ms late";
}

ta::ChainFigures run_case(const ta::SceneSetup& setup, int late_groups = 0) {
  const ta::DeviceScene sc(setup);
  auto aec = build_echo_canceller();
  EXPECT_NE(aec, nullptr);
  if (!aec) return {};
  const auto f = ta::chain_figures(sc, ta::drive_chain(sc, aec, late_groups));
  std::printf("[aec chain] %-52s 0-2 s %5.1f, 2-10 s %5.1f, steady %5.1f dB, near %+5.2f, double talk %+5.2f dB, "
              "%d delay changes, jump followed in %.0f s\n",
              describe(setup, late_groups).c_str(), f.early, f.settling, f.steady, f.near_change, f.double_talk,
              f.delay_changes, f.reconverge_s);
  return f;
}

class EchoThroughTheChain : public ::testing::Test {};

TEST_F(EchoThroughTheChain, SteadyAndEarlyCancellationKeepTheirFloors) {
  struct Case {
    ta::SceneSetup setup;
    int late_groups;
  } cases[] = {
      {{.delay_ms = 10}, 0},
      {{.delay_ms = 120, .ppm = 100}, 0},
      {{.delay_ms = 300, .ppm = -100}, 0},
      {{.delay_ms = 40}, 2},
  };
  for (const auto& c : cases) {
    const auto f = run_case(c.setup, c.late_groups);
    const auto what = describe(c.setup, c.late_groups);
    EXPECT_GE(f.steady, 45.0) << what;
    EXPECT_GE(f.settling, 30.0) << what;
    EXPECT_LE(std::abs(f.near_change), 1.0) << what;
    EXPECT_GE(f.double_talk, -6.0) << what;
    // A fixed path keeps its delay (with drift the delay in use follows the clocks, a millisecond
    // every 10 s at 100 ppm).
    if (c.setup.ppm == 0) EXPECT_EQ(f.delay_changes, 0) << what;
  }
}

TEST_F(EchoThroughTheChain, AJumpOfThePathIsFollowedWithinThreeSeconds) {
  for (auto [from, to] : {std::pair{40, 150}, std::pair{150, 40}}) {
    const ta::SceneSetup setup{.delay_ms = from, .layout = ta::SceneLayout::Jump, .jump_to_ms = to};
    const auto f = run_case(setup);
    EXPECT_GE(f.reconverge_s, 0.0) << describe(setup, 0);
    EXPECT_LE(f.reconverge_s, 3.0) << describe(setup, 0);
    EXPECT_GE(f.steady, 45.0) << describe(setup, 0);
  }
}

// A starved sound server or client hands on a burst of blocks stamped with their delivery time,
// the first up to hundreds of ms late (a live take on two loaded cores: 36 blocks stamped within
// 30 ms, the first 370 ms late); lost blocks leave the stamps ahead for good. Only the latter may
// move a stream on the timeline, once they have lasted two seconds: a burst taken for a gap would
// pair the microphone with the wrong system sound.
TEST(EchoCancellerTimeline, LateStampedBurstsKeepThePairingAndLostBlocksMoveIt) {
  struct Recording : AecEngine {
    std::shared_ptr<std::vector<float>> render = std::make_shared<std::vector<float>>();
    Result<void, std::string> render_frame(std::span<const float, kAecFrame> f) override {
      render->push_back(f[0]);
      return {};
    }
    Result<bool, std::string> capture_frame(std::span<const float, kAecFrame> f, std::span<float, kAecFrame> out) override {
      // Marked, so that frames the canceller hands back uncleaned (a stream's jump) are told apart.
      for (std::size_t i = 0; i < kAecFrame; ++i) out[i] = f[i] + 1000.0f;
      return true;
    }
  };
  const auto t0 = CaptureTime{} + std::chrono::hours(3);
  auto at = [&](int block) { return t0 + std::chrono::milliseconds(10 * block); };
  struct Case {
    const char* what;
    int bursts, burst_from, burst_len;  // mic blocks [from, from + len) stamped with the last one's time, every 40 blocks
    int lost_from, lost;                // mic blocks from `lost_from` on were captured `lost` blocks later
  } cases[] = {
      {"a burst of 12, the first 110 ms late", 1, 50, 12, 0, 0},
      {"two such bursts", 2, 40, 12, 0, 0},
      {"a burst of 36, the first 350 ms late", 1, 50, 36, 0, 0},
      {"15 blocks lost", 0, 0, 0, 50, 15},
  };
  for (const auto& c : cases) {
    Recording eng;
    auto render = eng.render;
    EchoCanceller aec(std::make_unique<Recording>(std::move(eng)));
    std::vector<float> mic_value;  // per capture frame, in order: the block in which it was captured
    std::vector<float> out;
    for (int b = 0; b < 400; ++b) {
      aec.feed_render(std::vector<float>(kAecFrame, float(b)), at(b));
      const int t = c.lost && b >= c.lost_from ? b + c.lost : b;
      int stamped = t;
      for (int n = 0; n < c.bursts; ++n) {
        const int from = c.burst_from + 40 * n;
        if (b >= from && b < from + c.burst_len) stamped = from + c.burst_len - 1;
      }
      // A steady level: nothing for the delay estimator to go by, so the pairing stays the initial one.
      const auto y = aec.process_capture(std::vector<float>(kAecFrame, 0.5f), at(stamped));
      out.insert(out.end(), y.begin(), y.end());
      mic_value.push_back(float(t));
    }
    // With the initial delay less the residual the library is told about, the microphone captured
    // at block t is paired with the system sound of block t - 1, burst or not; after a gap as soon
    // as the gap has lasted two seconds (paired by count before that), and from then on.
    ASSERT_GE(render->size(), 380u) << c.what;
    int wrong = 0, wrong_late = 0, raw = 0;
    std::size_t r = 0;  // the render frame of the next cleaned microphone frame
    for (std::size_t k = 0; k * kAecFrame < out.size() && r < render->size(); ++k) {
      if (out[k * kAecFrame] < 999.0f) {
        ++raw;
        continue;
      }
      const bool w = k > 0 && (*render)[r] != mic_value[k] - 1;
      ++r;
      wrong += w;
      wrong_late += w && k >= 300;
    }
    EXPECT_LE(raw, c.lost ? 1 : 0) << c.what;
    EXPECT_LE(wrong, c.lost ? 201 : 0) << c.what;
    EXPECT_EQ(wrong_late, 0) << c.what;
  }
}

// A starved client may stamp every block of a half second late by a few milliseconds (a live take on
// two loaded cores: the system sound's blocks from 4.5 to 5 s all 9-10 ms late). Fitted as they
// were, that one group of twelve tilted the clocks' rates by 900 ppm, and the misread system
// sound cost the take 40 dB. The rates, with or without a real drift between the two devices, must
// not move for it.
TEST(EchoCancellerTimeline, AHalfSecondOfLateStampsDoesNotTiltTheClocks) {
  struct Quiet : AecEngine {
    Result<void, std::string> render_frame(std::span<const float, kAecFrame>) override { return {}; }
    Result<bool, std::string> capture_frame(std::span<const float, kAecFrame> f, std::span<float, kAecFrame> out) override {
      std::copy(f.begin(), f.end(), out.begin());
      return true;
    }
  };
  const auto t0 = CaptureTime{} + std::chrono::hours(3);
  struct Case {
    const char* what;
    double mic_ppm;  // the microphone's clock against the system sound's: its blocks come that much slower
    int late_channel;  // 0 microphone, 1 system sound
    double late_ms;
  } cases[] = {
      {"system sound late, one clock", 0, 1, 9.5},
      {"microphone late, one clock", 0, 0, 9.5},
      {"system sound late, clocks 100 ppm apart", 100, 1, 9.5},
      {"system sound late by 3 ms, clocks 100 ppm apart", 100, 1, 3},
  };
  for (const auto& c : cases) {
    EchoCanceller aec(std::make_unique<Quiet>());
    const double expected = 1.0 / (1.0 + c.mic_ppm * 1e-6) - 1.0;
    double worst = 0;
    for (int b = 0; b < 1000; ++b) {
      const bool late = b >= 450 && b < 500;
      const double sys_ms = 10.0 * b + (late && c.late_channel == 1 ? c.late_ms : 0.0);
      const double mic_ms = 10.0 * b * (1.0 + c.mic_ppm * 1e-6) + (late && c.late_channel == 0 ? c.late_ms : 0.0);
      auto stamp = [&](double ms) { return t0 + std::chrono::microseconds(std::llround(ms * 1000.0)); };
      aec.feed_render(std::vector<float>(kAecFrame, 0.1f), stamp(sys_ms));
      aec.process_capture(std::vector<float>(kAecFrame, 0.1f), stamp(mic_ms));
      if (b >= 600) worst = std::max(worst, std::abs(aec.drift() - expected));
    }
    EXPECT_LT(worst * 1e6, 15.0) << c.what << ": the fitted drift strayed " << worst * 1e6 << " ppm";
  }
}

// The echo is placed on the delay to the sample, found by correlating half a second of both
// streams. Found on a weak peak (little far-end sound yet, or a path still settling: a live take's
// first one scored 0.72 and lay 15 samples off, where the library removed 34 dB instead of 58), it
// must give way to the clear peak that follows; found on a clear one, it stays.
TEST(EchoCancellerPlacement, AWeakFirstPeakGivesWayToAClearOne) {
  struct Recording : AecEngine {
    std::shared_ptr<std::vector<float>> render = std::make_shared<std::vector<float>>();
    std::shared_ptr<std::vector<float>> capture = std::make_shared<std::vector<float>>();
    Result<void, std::string> render_frame(std::span<const float, kAecFrame> f) override {
      render->insert(render->end(), f.begin(), f.end());
      return {};
    }
    Result<bool, std::string> capture_frame(std::span<const float, kAecFrame> f, std::span<float, kAecFrame> out) override {
      capture->insert(capture->end(), f.begin(), f.end());
      std::copy(f.begin(), f.end(), out.begin());
      return true;
    }
  };
  constexpr int kRate = 16000, kSeconds = 7, kPath = 800;  // a 50 ms echo path
  constexpr int kWeakUntil = 2 * kRate;
  // The far end: noise in syllables of random loudness, some of them silent.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> level(0.0f, 0.3f);
  std::vector<float> far(kSeconds * kRate), env(far.size());
  for (std::size_t i = 0; i < far.size(); ++i) {
    if (i % 1600 == 0) env[i] = level(rng) < 0.05f ? 0.0f : level(rng);
    else env[i] = env[i - 1];
    far[i] = env[i] * noise(rng);
  }
  // Where the echo sits against the system sound the library is given, over the last 1.5 s.
  auto echo_lag = [](const std::vector<float>& render, const std::vector<float>& capture) {
    const std::size_t n = std::min(render.size(), capture.size()), from = n - 24000;
    int best = 0;
    double best_r = -1;
    for (int lag = -64; lag <= 64; ++lag) {
      double dot = 0;
      for (std::size_t i = from; i < n; ++i) dot += double(capture[i]) * render[std::size_t(std::ptrdiff_t(i) - lag)];
      if (dot > best_r) best_r = dot, best = lag;
    }
    return best;
  };
  auto run = [&](bool weak_first) {
    Recording eng;
    auto render = eng.render, capture = eng.capture;
    EchoCanceller aec(std::make_unique<Recording>(std::move(eng)));
    std::normal_distribution<float> hiss(0.0f, 1e-4f);
    for (std::size_t b = 0; b * kAecFrame < far.size(); ++b) {
      const std::size_t at = b * kAecFrame;
      aec.feed_render(std::span<const float>(far).subspan(at, kAecFrame));
      std::vector<float> mic(kAecFrame);
      for (std::size_t k = 0; k < kAecFrame; ++k) {
        const std::ptrdiff_t i = std::ptrdiff_t(at + k);
        // At first the echo comes 15 samples later, in more noise than echo (a peak of about 0.65).
        const bool weak = weak_first && i < kWeakUntil;
        const std::ptrdiff_t src = i - kPath - (weak ? 15 : 0);
        const float echo_env = src >= 0 ? env[std::size_t(src)] : 0.0f;
        mic[k] = (src >= 0 ? 0.5f * far[std::size_t(src)] : 0.0f) + (weak ? 0.6f * echo_env * noise(rng) : hiss(rng));
      }
      aec.process_capture(mic);
    }
    return echo_lag(*render, *capture);
  };
  const int clear = run(false), weak = run(true);
  EXPECT_EQ(weak, clear) << "the echo stayed where the weak first peak put it";
}

}  // namespace
}  // namespace tulor::audio

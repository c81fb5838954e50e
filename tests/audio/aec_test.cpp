#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <numeric>

#include "audio/aec/echo_canceller.hpp"
#include "log_capture.hpp"
#include "signals.hpp"

namespace tulor::audio {
namespace {

using testaudio::LogCapture;
using testaudio::ScopedEnv;

// ---- settings -------------------------------------------------------------------------------------

TEST(AecSettings, DelayParsingTable) {
  struct Case {
    const char* value;
    std::int32_t expected;
  } cases[] = {
      {nullptr, 120}, {"-50", 0},        {"700", 500},       {"+30", 30},          {" 42 ", 42},
      {"", 120},      {"   ", 120},      {"+", 120},         {"-", 120},           {"12a", 120},
      {"1 2", 120},   {"0x10", 120},     {"2147483647", 500}, {"2147483648", 120}, {"-2147483648", 0},
      {"-2147483649", 120}, {"\xff\xfe", 120}, {"500", 500}, {"0", 0},
  };
  for (const auto& c : cases) {
    auto v = c.value ? std::optional<std::string>(c.value) : std::nullopt;
    EXPECT_EQ(AecSettings::parse_delay_ms(v), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(AecSettings, CaptureDelayAndSwitchFromEnvironment) {
  struct CapCase {
    const char* value;
    std::uint64_t ms;
  } caps[] = {{nullptr, 200}, {"1000", 400}, {"-5", 200}, {"+30", 30}, {" 0 ", 0}, {"+", 200}, {"9x", 200}};
  for (const auto& c : caps) {
    ScopedEnv e("TULOR_ASSISTANT_AEC_CAPTURE_DELAY_MS", c.value);
    const auto s = AecSettings::from_env();
    EXPECT_EQ(s.cap_delay_ms, c.ms) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(s.cap_delay_samples(), c.ms * 16);
  }
  struct SwitchCase {
    const char* value;
    bool on;
  } switches[] = {{nullptr, true}, {" Off ", false}, {"FALSE", false}, {"no", false}, {"0", false},
                  {"disabled", true}, {"1", true}, {"", true}};
  for (const auto& c : switches) {
    ScopedEnv e("TULOR_ASSISTANT_AEC", c.value);
    EXPECT_EQ(AecSettings::enabled_from_env(), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(AecBuild, DefaultsAreLoggedAndTheCaptureDelayBecomesOurLine) {
  ScopedEnv a("TULOR_ASSISTANT_AEC", nullptr), b("TULOR_ASSISTANT_AEC_DELAY_MS", nullptr),
      c("TULOR_ASSISTANT_AEC_CAPTURE_DELAY_MS", nullptr);
  LogCapture logs;
  auto aec = build_echo_canceller();
  ASSERT_NE(aec, nullptr);
  auto on = logs.with_message("AEC (WebRTC AEC3) включён");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(*LogCapture::field(on[0], "delay_ms")), 120);
  EXPECT_EQ(std::get<std::uint64_t>(*LogCapture::field(on[0], "cap_delay_ms")), 200u);
  EXPECT_EQ(std::get<bool>(*LogCapture::field(on[0], "agc2")), false);
  ASSERT_NE(LogCapture::field(on[0], "engine"), nullptr);

  const auto t = WebrtcAecTuning::for_settings(AecSettings::from_env());
  EXPECT_EQ(t.capture_delay_samples, 3200u);
  EXPECT_EQ(t.reported_delay_ms, 320);  // path delay plus our line
  // The library stops at 500 ms.
  EXPECT_EQ(WebrtcAecTuning::for_settings(AecSettings{500, 400}).reported_delay_ms, 500);
}

TEST(AecBuild, SwitchedOffGivesNoCanceller) {
  ScopedEnv a("TULOR_ASSISTANT_AEC", " Off ");
  LogCapture logs;
  EXPECT_EQ(build_echo_canceller(), nullptr);
  EXPECT_EQ(logs.with_message("AEC выключен (TULOR_ASSISTANT_AEC=off)").size(), 1u);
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

TEST(EchoCancellerQueues, WholeFramesOnlyAndRemaindersWait) {
  ScriptedEngine eng;
  auto s = eng.s;
  EchoCanceller aec(std::make_unique<ScriptedEngine>(std::move(eng)));

  EXPECT_TRUE(aec.process_capture(ramp(100, 0)).empty());
  auto out = aec.process_capture(ramp(100, 100));
  ASSERT_EQ(out.size(), 160u);
  EXPECT_EQ(out[0], -0.0f);
  EXPECT_EQ(out[159], -159.0f);
  EXPECT_EQ(aec.capture_queued(), 40u);

  aec.feed_render(ramp(480, 0));
  EXPECT_EQ(s->render.size(), 3u);
  aec.feed_render(ramp(100, 0));
  EXPECT_EQ(s->render.size(), 3u);
  EXPECT_EQ(aec.render_queued(), 100u);
  EXPECT_EQ(aec.frame_seq(), 1u + 1 + 3);  // one capture frame, three render frames

  // Muted: the queued 40 are gone, the next frame starts with the first new sample.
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

TEST(EchoCancellerQueues, FailuresUseTheRawFrameAndAreLoggedOncePerSide) {
  ScriptedEngine eng;
  auto s = eng.s;
  s->fail_render = s->fail_capture = true;
  EchoCanceller aec(std::make_unique<ScriptedEngine>(std::move(eng)));
  LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    aec.feed_render(ramp(320, 0));
    auto out = aec.process_capture(ramp(320, 10));
    ASSERT_EQ(out.size(), 320u);
    EXPECT_EQ(out, ramp(320, 10));  // raw, not the engine's scribbles
  }
  auto r = logs.with_message("AEC: handle_render_frame ошибка (опорный кадр пропущен)");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].level, log::Level::Debug);
  auto c = logs.with_message("AEC: process_capture_frame ошибка, кадр без чистки");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].level, log::Level::Warn);
  EXPECT_EQ(std::get<std::string>(*LogCapture::field(c[0], "error")), "capture broke");

  // No frame waiting at the output: the unprocessed samples stand in, without a log.
  s->fail_capture = false;
  s->no_output = true;
  EXPECT_EQ(aec.process_capture(ramp(160, 3)), ramp(160, 3));
  EXPECT_EQ(logs.with_message("AEC: process_capture_frame ошибка, кадр без чистки").size(), 1u);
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
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_samples, 300000u / 160 * 160);
  EXPECT_EQ(aec.capture_queued(), 300000u % 160);
  EXPECT_EQ(aec.frame_seq(), 1u + 2 * (300000u / 160));
}

// ---- real signals through the library ------------------------------------------------------------

// A far end, a microphone that hears it through a delayed, filtered linear path, and near-end
// speech: 12 s far end alone, 6 s near end alone, 6 s double talk, 6 s far end alone.
struct EchoScene {
  std::vector<float> far, mic, near;
  static constexpr std::size_t kSec = 16000;
  bool ok = false;

  static EchoScene make(const std::filesystem::path& dir, int path_delay_ms) {
    EchoScene sc;
    const std::string voice = testaudio::have_russian_voice(dir) ? "ru" : "en";
    auto f = testaudio::speak(dir, "far", voice,
                              "Добрый день, коллеги. Сегодня мы обсудим план работ на следующий "
                              "квартал, бюджет и сроки запуска нового продукта. Прошу всех "
                              "высказаться по очереди, начнём с отдела продаж.",
                              40, 170);
    auto n = testaudio::speak(dir, "near", voice + "+f3",
                              "Спасибо, я согласна с планом, но предлагаю перенести запуск на две "
                              "недели, чтобы спокойно закончить тестирование.",
                              75, 150);
    if (f.empty() || n.empty()) return sc;
    const std::size_t total = 30 * kSec;
    sc.far.assign(total, 0.0f);
    sc.near.assign(total, 0.0f);
    auto tile = [](std::vector<float>& dst, const std::vector<float>& src, std::size_t from, std::size_t to) {
      for (std::size_t i = from, k = 0; i < to; ++i, k = (k + 1) % src.size()) dst[i] = src[k];
    };
    tile(sc.far, f, 0, 12 * kSec);
    tile(sc.far, f, 18 * kSec, 30 * kSec);
    tile(sc.near, n, 12 * kSec, 24 * kSec);

    // Echo path: a few reflections, band-limited like a laptop speaker and microphone, 6 dB down.
    const std::size_t d = static_cast<std::size_t>(path_delay_ms) * 16;
    std::vector<float> echo(total, 0.0f);
    const std::pair<std::size_t, float> taps[] = {{0, 0.5f}, {48, 0.2f}, {112, -0.1f}, {240, 0.05f}};
    for (std::size_t i = 0; i < total; ++i)
      for (auto [lag, g] : taps)
        if (i >= d + lag) echo[i] += g * sc.far[i - d - lag];
    echo = testaudio::sox_effects(dir, echo, "echo", {"highpass", "120", "lowpass", "3800"});
    if (echo.empty()) return sc;
    auto noise = testaudio::white_noise(total, 0.0005f);
    sc.mic.resize(total);
    for (std::size_t i = 0; i < total; ++i) sc.mic[i] = echo[i] + sc.near[i] + noise[i];
    sc.ok = true;
    return sc;
  }
};

struct EchoFigures {
  double erle_first = 0, erle_last = 0, near_change = 0, double_talk_change = 0;
};

// Feeds the scene in 10 ms blocks, render before capture, and measures on the output aligned by the
// capture delay line.
EchoFigures run_scene(const EchoScene& sc, const WebrtcAecTuning& tuning) {
  auto engine = make_webrtc_aec_engine(tuning);
  EXPECT_TRUE(engine.has_value());
  if (!engine) return {};
  EchoCanceller aec(std::move(*engine));
  std::vector<float> out;
  out.reserve(sc.mic.size());
  for (std::size_t i = 0; i + kAecFrame <= sc.mic.size(); i += kAecFrame) {
    aec.feed_render(std::span(sc.far).subspan(i, kAecFrame));
    auto y = aec.process_capture(std::span(sc.mic).subspan(i, kAecFrame));
    out.insert(out.end(), y.begin(), y.end());
  }
  const std::size_t lag = tuning.capture_delay_samples;
  std::vector<float> aligned(sc.mic.size(), 0.0f);
  for (std::size_t i = 0; i + lag < out.size(); ++i) aligned[i] = out[i + lag];
  const std::size_t s = EchoScene::kSec;
  auto echo_in = [&](std::size_t a, std::size_t b) { return testaudio::energy(sc.mic, a, b); };
  EchoFigures fig;
  fig.erle_first = testaudio::db(echo_in(6 * s, 12 * s) / testaudio::energy(aligned, 6 * s, 12 * s));
  fig.erle_last = testaudio::db(echo_in(24 * s + s / 2, 30 * s - s / 2) /
                                testaudio::energy(aligned, 24 * s + s / 2, 30 * s - s / 2));
  fig.near_change = testaudio::db(testaudio::energy(aligned, 12 * s + s / 2, 18 * s) /
                                  testaudio::energy(sc.near, 12 * s + s / 2, 18 * s));
  fig.double_talk_change = testaudio::db(testaudio::energy(aligned, 18 * s + s / 2, 24 * s) /
                                         testaudio::energy(sc.near, 18 * s + s / 2, 24 * s));
  return fig;
}

void print(const char* what, const EchoFigures& f) {
  std::printf("[aec] %-58s echo reduction %5.1f dB (first stretch %5.1f), near end %+5.1f dB, "
              "double talk %+5.1f dB\n",
              what, f.erle_last, f.erle_first, f.near_change, f.double_talk_change);
}

class EchoCancellerOnSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testaudio::have_tools()) {
      if (std::getenv("TULOR_TEST_RIGS")) FAIL() << "espeak-ng and sox are needed";
      GTEST_SKIP() << "espeak-ng or sox missing";
    }
  }
  testaudio::TempDir dir;
};

TEST_F(EchoCancellerOnSpeech, DefaultSettingsCancelAnEchoPathOfTheConfiguredDelay) {
  auto sc = EchoScene::make(dir.path, 120);
  ASSERT_TRUE(sc.ok);
  const auto fig = run_scene(sc, WebrtcAecTuning::for_settings(AecSettings{}));
  print("defaults (120 ms path, 200 ms line, reported 320 ms)", fig);
  EXPECT_GE(fig.erle_last, 15.0);
  EXPECT_GE(fig.erle_first, 15.0);
  EXPECT_LE(std::abs(fig.near_change), 3.0);
}

TEST_F(EchoCancellerOnSpeech, PathDelayFromTheEnvironmentIsHonoured) {
  // A shorter path, as measured on a PulseAudio loop, given through the delay setting.
  auto sc = EchoScene::make(dir.path, 40);
  ASSERT_TRUE(sc.ok);
  ScopedEnv e1("TULOR_ASSISTANT_AEC_DELAY_MS", "40"), e2("TULOR_ASSISTANT_AEC_CAPTURE_DELAY_MS", nullptr);
  const auto fig = run_scene(sc, WebrtcAecTuning::for_settings(AecSettings::from_env()));
  print("40 ms path, TULOR_ASSISTANT_AEC_DELAY_MS=40", fig);
  EXPECT_GE(fig.erle_last, 15.0);
  EXPECT_LE(std::abs(fig.near_change), 3.0);
}

TEST_F(EchoCancellerOnSpeech, WhyTheReportedDelayIncludesOurLine) {
  auto sc = EchoScene::make(dir.path, 120);
  ASSERT_TRUE(sc.ok);
  auto t = WebrtcAecTuning::for_settings(AecSettings{});
  t.reported_delay_ms = 120;  // the line left out of the report
  const auto fig = run_scene(sc, t);
  print("line left out of the reported delay (120 of 320 ms)", fig);
  EXPECT_LT(fig.erle_last, 15.0);

  auto single = WebrtcAecTuning::for_settings(AecSettings{});
  single.separate_noise_suppressor = false;
  print("noise suppressor inside the echo canceller's instance", run_scene(sc, single));
  auto normal = WebrtcAecTuning::for_settings(AecSettings{});
  normal.extended_filter = false;
  print("normal filter instead of the extended one", run_scene(sc, normal));
  auto da = WebrtcAecTuning::for_settings(AecSettings{});
  da.delay_agnostic = true;
  da.reported_delay_ms = 0;
  print("delay-agnostic, reported 0", run_scene(sc, da));
}

}  // namespace
}  // namespace tulor::audio

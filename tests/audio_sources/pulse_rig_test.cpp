// The sources against a real PulseAudio server (scripts/lib/pulse-rig.sh): "speaker" is the default
// output, "mic_feed" is remapped into the default input "mic".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "audio/mic_capture.hpp"
#include "audio/loopback_capture.hpp"
#include "fakes/capture_support.hpp"
#include "platform/audio/audio_system.hpp"

using namespace tulor;
using namespace tulor::audio;
namespace pa = tulor::platform::audio;
using namespace std::chrono_literals;

namespace {

class PulseRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pa::set_system(pa::make_pulse_audio_system());
  }
  void TearDown() override { pa::set_system(nullptr); }
};

// A sine renderer for playback streams.
struct SineRender {
  double freq, amp;
  std::uint32_t rate;
  std::uint16_t channels;
  std::shared_ptr<std::uint64_t> n = std::make_shared<std::uint64_t>(0);
  void operator()(std::span<float> out) const {
    for (std::size_t i = 0; i + channels <= out.size(); i += channels) {
      const auto v = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * static_cast<double>(*n) / rate));
      for (std::uint16_t c = 0; c < channels; ++c) out[i + c] = v;
      ++*n;
    }
  }
};

// Frequency from rising zero crossings, and RMS, over samples that carry signal.
void analyse(const std::vector<float>& x, std::uint32_t rate, double* freq, double* rms) {
  std::size_t first = x.size(), last = 0, crossings = 0;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      if (first == x.size()) first = i;
      last = i;
      ++crossings;
    }
  }
  for (std::size_t i = first; i < last; ++i) {
    sum += static_cast<double>(x[i]) * x[i];
    ++n;
  }
  *freq = crossings > 1 ? (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first) : 0;
  *rms = n ? std::sqrt(sum / n) : 0;
}

}  // namespace

TEST_F(PulseRigTest, SinePlayedIntoTheSpeakerIsHeardOnTheMonitor) {
  TULOR_REQUIRE_PULSE_RIG();
  auto sys = pa::system();
  auto out = sys->default_output();
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ((*out)->id, "speaker");

  auto lc = LoopbackCapture::start();
  ASSERT_TRUE(lc) << lc.error().full();
  EXPECT_EQ(lc->sample_rate, 48000u);
  SineRender render{440.0, 0.5, (*out)->rate, (*out)->channels};
  auto play = sys->play(**out, render, {});
  ASSERT_TRUE(play) << play.error();

  // Skip the first second (stream start-up), then collect one second with signal in it.
  std::vector<float> mono;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::size_t skipped = 0;
  while (mono.size() < 48000 && std::chrono::steady_clock::now() < deadline) {
    auto b = lc->frames_rx.wait_blocking(2s);
    if (!b) continue;
    EXPECT_LE(b->size(), 480u);
    float peak = 0;
    for (float v : *b) peak = std::max(peak, std::fabs(v));
    if (peak < 0.1f || skipped < 20) {
      skipped += peak >= 0.1f;
      continue;
    }
    mono.insert(mono.end(), b->begin(), b->end());
  }
  play->reset();
  ASSERT_GE(mono.size(), 48000u);
  double freq = 0, rms = 0;
  analyse(mono, 48000, &freq, &rms);
  EXPECT_NEAR(freq, 440.0, 2.0);
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.03);
  send_stop(lc->stop_tx);
  EXPECT_TRUE(lc->teardown_rx.wait_blocking(10s));
}

TEST_F(PulseRigTest, MicHearsTheFeedIn10msBlocks) {
  TULOR_REQUIRE_PULSE_RIG();
  auto mc = MicCapture::start(std::nullopt);
  ASSERT_TRUE(mc) << mc.error().full();
  EXPECT_EQ(mc->device_name, "Test_Microphone");
  EXPECT_EQ(mc->channels, 1);
  auto sys = pa::system();
  auto sinks = sys->outputs();
  ASSERT_TRUE(sinks);
  std::optional<pa::DeviceDesc> feed;
  for (auto& s : *sinks)
    if (s.id == "mic_feed") feed = s;
  ASSERT_TRUE(feed);
  auto play = sys->play(*feed, SineRender{1000.0, 0.3, feed->rate, feed->channels}, {});
  ASSERT_TRUE(play) << play.error();
  std::size_t loud = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (loud < 50 && std::chrono::steady_clock::now() < deadline) {
    auto b = mc->frames_rx.wait_blocking(2s);
    if (!b) continue;
    EXPECT_EQ(b->size(), mc->sample_rate / 100 * mc->channels);
    float peak = 0;
    for (float v : *b) peak = std::max(peak, std::fabs(v));
    loud += peak > 0.2f;
  }
  EXPECT_GE(loud, 50u);
  play->reset();
  send_stop(mc->stop_tx);
  while (mc->frames_rx.wait_blocking(10s)) {
  }
  EXPECT_TRUE(mc->frames_rx.closed());
}

TEST_F(PulseRigTest, VanishedDeviceFailsTheStreamInsteadOfMoving) {
  TULOR_REQUIRE_PULSE_RIG();
  // A sink of our own, so that removing it disturbs no other test on the rig.
  const std::string name = "vanish_" + std::to_string(::getpid());
  const std::string load = "pactl load-module module-null-sink sink_name=" + name + " channels=1 2>/dev/null";
  FILE* p = ::popen(load.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[64] = {};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, p));
  ::pclose(p);
  const std::string module_id = std::string(buf).substr(0, std::string(buf).find_first_of("\r\n"));

  auto sys = pa::system();
  std::atomic<int> failures{0};
  std::atomic<int> blocks{0};
  pa::DeviceDesc mon{name + ".monitor", "", 48000, 1};
  auto rec = sys->record(mon, [&](std::span<const float>) { ++blocks; }, [&](const std::string&) { ++failures; });
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_EQ(std::system(("pactl unload-module " + module_id).c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (failures == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failures.load(), 1);
}

// The system sound follows the default output on a real PulseAudio server: a second output (a
// headset) becomes the default mid-capture and what plays on it reaches the capture, without the
// capture ending. Changes the rig's default sink, so this folder runs alone (see `serial`).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

#include "audio/loopback_capture.hpp"
#include "fakes/capture_support.hpp"
#include "platform/audio/audio_system.hpp"

using namespace tulor;
namespace pa = tulor::platform::audio;
using namespace std::chrono_literals;

namespace {
std::string shell_line(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  return out.substr(0, out.find_first_of("\r\n"));
}

// The loudest sample among the blocks that arrive within `window`.
float loudest(Receiver<audio::SampleBlock>& rx, std::chrono::milliseconds window) {
  float peak = 0;
  const auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end)
    if (auto b = rx.wait_blocking(50ms))
      for (float v : *b) peak = std::max(peak, std::fabs(v));
  return peak;
}

// Waits until a 300 ms stretch of the capture is loud (or quiet, when `loud` is false): a move of
// the capture to another monitor takes as long as the server needs on a loaded machine, and what was
// captured before it still drains from the queue. False when `limit` passes first.
bool turns(Receiver<audio::SampleBlock>& rx, bool loud, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const float peak = loudest(rx, 300ms);
    if (loud ? peak > 0.2f : peak < 0.05f) return true;
  }
  return false;
}
}  // namespace

TEST(DefaultOutputRig, SystemSoundFollowsANewDefaultOutput) {
  TULOR_REQUIRE_PULSE_RIG();
  auto sys = pa::make_pulse_audio_system();
  const std::string name = "headset_" + std::to_string(::getpid());
  const std::string module =
      shell_line("pactl load-module module-null-sink sink_name=" + name + " channels=2 rate=44100 2>/dev/null");
  ASSERT_FALSE(module.empty());
  struct Restore {
    std::string module;
    ~Restore() {
      std::system("pactl set-default-sink speaker");
      std::system(("pactl unload-module " + module).c_str());
    }
  } restore{module};

  auto lc = audio::LoopbackCapture::start(sys);
  ASSERT_TRUE(lc) << lc.error().full();
  auto sinks = sys->outputs();
  ASSERT_TRUE(sinks);
  std::optional<pa::DeviceDesc> headset;
  for (auto& s : *sinks)
    if (s.id == name) headset = s;
  ASSERT_TRUE(headset);
  auto n = std::make_shared<std::uint64_t>(0);
  auto tone = sys->play(
      *headset,
      [n, rate = headset->rate, ch = headset->channels](std::span<float> out) {
        for (std::size_t i = 0; i + ch <= out.size(); i += ch) {
          const auto v = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * double((*n)++) / rate));
          for (std::size_t c = 0; c < ch; ++c) out[i + c] = v;
        }
      },
      {});
  ASSERT_TRUE(tone) << tone.error();

  // Still the speaker's monitor: the headset's tone is not heard.
  EXPECT_LT(loudest(lc->frames_rx, 1000ms), 0.05f);
  ASSERT_EQ(std::system(("pactl set-default-sink " + name).c_str()), 0);
  // Moved: the tone arrives (mixed to mono, 0.4 peak), and the capture never ended.
  EXPECT_TRUE(turns(lc->frames_rx, true, 20s)) << "the headset's tone never reached the capture";
  EXPECT_FALSE(lc->frames_rx.closed());
  // And back to the speaker: silent again.
  ASSERT_EQ(std::system("pactl set-default-sink speaker"), 0);
  EXPECT_TRUE(turns(lc->frames_rx, false, 20s)) << "the capture stayed on the headset";
  EXPECT_FALSE(lc->frames_rx.closed());

  tone->reset();
  lc->stop_tx.request_stop();
  EXPECT_TRUE(lc->teardown_rx.wait_blocking(5s));
}

// The sources against a real PulseAudio server (scripts/lib/pulse-rig.sh): "speaker" is the default
// output, "mic_feed" is remapped into the default input "mic".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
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
  std::shared_ptr<pa::AudioSystem> sys = pa::make_pulse_audio_system();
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

// The frequency from the median time between upward zero crossings (placed between samples): a
// gap where a starved machine played or kept nothing makes a few odd periods, not a wrong median.
// The level over the span from the first crossing to the last.
void analyse(const std::vector<float>& x, std::uint32_t rate, double* freq, double* rms) {
  std::vector<double> ups;
  for (std::size_t i = 1; i < x.size(); ++i)
    if (x[i - 1] < 0 && x[i] >= 0) ups.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  std::vector<double> periods;
  for (std::size_t k = 1; k < ups.size(); ++k) periods.push_back(ups[k] - ups[k - 1]);
  *freq = 0;
  if (!periods.empty()) {
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    *freq = static_cast<double>(rate) / periods[periods.size() / 2];
  }
  double sum = 0;
  std::size_t n = 0;
  if (ups.size() > 1)
    for (auto i = static_cast<std::size_t>(ups.front()) + 1; i <= static_cast<std::size_t>(ups.back()); ++i) {
      sum += static_cast<double>(x[i]) * x[i];
      ++n;
    }
  *rms = n ? std::sqrt(sum / n) : 0;
}

// Loads a module into the rig's server for one test; unloads it at the end.
class RigModule {
 public:
  explicit RigModule(const std::string& args) {
    FILE* p = ::popen(("pactl load-module " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return;
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, p)) id_ = std::string(buf).substr(0, std::string(buf).find_first_of("\r\n"));
    ::pclose(p);
  }
  ~RigModule() { (void)unload(); }
  bool unload() {
    if (id_.empty()) return false;
    const bool ok = std::system(("pactl unload-module " + id_).c_str()) == 0;
    id_.clear();
    return ok;
  }
  RigModule(const RigModule&) = delete;
  RigModule& operator=(const RigModule&) = delete;
  bool loaded() const { return !id_.empty(); }

 private:
  std::string id_;
};

}  // namespace

// A source fed from a pipe sends exactly what is written into it and nothing while the pipe is
// empty: every sample written must come out once, in order, in whole 10 ms blocks, including the
// blocks that had not made up a full server fragment when the stream was closed.
TEST_F(PulseRigTest, RecordStreamHandsOnEverySampleInOrderUpToItsClose) {
  TULOR_REQUIRE_PULSE_RIG();
  const auto dir = std::filesystem::temp_directory_path() / ("tulor_pipe_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string source = "pipe_" + std::to_string(::getpid());
  const auto fifo = (dir / "feed").string();
  RigModule module("module-pipe-source source_name=" + source + " file=" + fifo +
                   " format=float32le rate=48000 channels=1");
  ASSERT_TRUE(module.loaded());
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);

  constexpr std::size_t kBlock = 480;
  // A ramp that never repeats within a test (exact in float), so that a lost, doubled or moved
  // block shows as a step.
  std::size_t next = 1;
  // Block counts around the 40 ms fragment: a lone block, one short of, at, and past a fragment.
  for (const std::size_t blocks : {1u, 3u, 4u, 5u, 13u}) {
    SCOPED_TRACE("blocks written: " + std::to_string(blocks));
    std::mutex mu;
    std::vector<float> got;
    std::size_t untimed = 0;
    auto rec = sys->record(
        pa::DeviceDesc{source, "", 48000, 1},
        [&](std::span<const float> b) {
          std::lock_guard lock(mu);
          EXPECT_EQ(b.size(), kBlock);
          untimed += !pa::delivered_block_time().has_value();
          got.insert(got.end(), b.begin(), b.end());
        },
        {});
    ASSERT_TRUE(rec) << rec.error();

    std::vector<float> ramp(blocks * kBlock);
    const std::size_t first = next;
    for (auto& v : ramp) v = static_cast<float>(next++) / 65536.0f;
    const auto bytes = static_cast<ssize_t>(ramp.size() * sizeof(float));
    ASSERT_EQ(::write(fd, ramp.data(), static_cast<std::size_t>(bytes)), bytes);

    // Wait until what makes up whole fragments has come, and a while more for the rest to reach
    // the stream; then close it.
    const std::size_t whole = blocks / 4 * 4 * kBlock;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu);
        if (got.size() >= whole) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(500ms);
    rec->reset();

    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), ramp.size());
    std::size_t out_of_place = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
      out_of_place += got[i] != static_cast<float>(first + i) / 65536.0f;
    EXPECT_EQ(out_of_place, 0u);
    EXPECT_EQ(untimed, 0u);
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
}

TEST_F(PulseRigTest, SinePlayedIntoTheSpeakerIsHeardOnTheMonitor) {
  TULOR_REQUIRE_PULSE_RIG();
  auto out = sys->default_output();
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ((*out)->id, "speaker");

  auto lc = LoopbackCapture::start(sys);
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
  lc->stop_tx.request_stop();
  EXPECT_TRUE(lc->teardown_rx.wait_blocking(10s));
}

TEST_F(PulseRigTest, MicHearsTheFeedIn10msBlocks) {
  TULOR_REQUIRE_PULSE_RIG();
  auto mc = MicCapture::start(sys, std::nullopt);
  ASSERT_TRUE(mc) << mc.error().full();
  EXPECT_EQ(mc->device_name, "Test_Microphone");
  EXPECT_EQ(mc->channels, 1);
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
  mc->stop_tx.request_stop();
  while (mc->frames_rx.wait_blocking(10s)) {
  }
  EXPECT_TRUE(mc->frames_rx.closed());
}

TEST_F(PulseRigTest, VanishedDeviceFailsTheStreamInsteadOfMoving) {
  TULOR_REQUIRE_PULSE_RIG();
  // A sink of our own, so that removing it disturbs no other test on the rig.
  const std::string name = "vanish_" + std::to_string(::getpid());
  RigModule sink("module-null-sink sink_name=" + name + " channels=1");
  ASSERT_TRUE(sink.loaded());

  std::atomic<int> failures{0};
  std::atomic<int> blocks{0};
  pa::DeviceDesc mon{name + ".monitor", "", 48000, 1};
  auto rec = sys->record(mon, [&](std::span<const float>) { ++blocks; }, [&](const std::string&) { ++failures; });
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_TRUE(sink.unload());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (failures == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failures.load(), 1);
}

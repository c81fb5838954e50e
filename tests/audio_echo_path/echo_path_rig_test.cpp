// The echo canceller on a real Linux echo path: a PulseAudio server whose speaker is looped back
// into the microphone with a set latency, recorded through the application's audio layer and
// replayed through the resampler and the canceller (echo_path_rig.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <unistd.h>

#include "audio_echo_path/echo_path_rig.hpp"
#include "fakes/rigs.hpp"

namespace tulor::audio {
namespace {

namespace ta = testaudio;

class EchoPathRig : public ::testing::Test {
 protected:
  void SetUp() override {
    TULOR_REQUIRE_RIG(ta::pulse_rig_up(), "the PulseAudio rig (PULSE_SERVER)", "start it with scripts/lib/pulse-rig.sh");
    if (!ta::have_tools()) FAIL() << "espeak-ng and sox are needed";
  }
};

// Desktop echo paths from short to long, with the defaults and no setting. The goal, 35 dB on every
// take whose rig path held still, is the floor: 27 such takes recorded in three rigs at once on two
// loaded cores gave 45.7-60.6 dB once a starved client's late-stamped bursts no longer moved a
// stream (bench/echo_path_live_bench.cpp and scripts/echo-live-takes.sh carry the figures).
TEST_F(EchoPathRig, DefaultsCancelShortAndLongPaths) {
  // On a loaded machine the loopback itself may jump during a take (27 to 121 ms seen); such a take
  // is no fixed echo path, so it is recorded again and only a take whose path held still is judged.
  // A freshly started rig moved on four takes in a row once, hence eight. A rig that cannot hold any
  // path still in eight takes (two cores shared by four test runs and two busy loops) offers no fixed
  // echo path to judge the canceller on: the test says so and skips rather than judge the rig.
  constexpr int kTakes = 8;
  std::string unjudged;
  for (int path_ms : {20, 60, 150}) {
    std::optional<ta::EchoRecording> still;
    std::string moves;
    for (int take = 0; take < kTakes && !still; ++take) {
      std::string error;
      auto rec = ta::record_echo_path(path_ms, error);
      ASSERT_GT(rec.blocks.size(), 100u) << error;
      EXPECT_TRUE(error.empty()) << error;
      const auto path = ta::rig_path_ms(rec);
      if (!ta::rig_path_measurable(path)) {
        std::printf("[echo-path] rig path not measurable (%s): retake\n", ta::describe_rig_path(path).c_str());
        moves += " no clear path in " + std::to_string(path.unclear) + " of " + std::to_string(path.sounding) +
                 " quarter seconds;";
        continue;
      }
      if (!ta::rig_path_still(path)) {
        const auto far = *std::max_element(path.ms.begin(), path.ms.end(), [&](double a, double b) {
          return std::abs(a - path.ms.front()) < std::abs(b - path.ms.front());
        });
        std::printf("[echo-path] rig path moved from %.0f to %.0f ms, %zu quarter seconds of the judged stretch "
                    "unclear: retake\n", path.ms.front(), far, path.unclear_judged);
        moves += " " + std::to_string(int(std::lround(path.ms.front()))) + "->" + std::to_string(int(std::lround(far))) +
                 " ms, " + std::to_string(path.unclear_judged) + " unclear;";
        continue;
      }
      std::printf("[echo-path] rig path held at %.0f ms (%s, take %d)\n", path.ms.front(),
                  ta::describe_rig_path(path).c_str(), take + 1);
      still = std::move(rec);
    }
    if (!still) {
      std::printf("[echo-path] %3d ms: the rig's echo path did not hold still in %d takes:%s\n", path_ms, kTakes,
                  moves.c_str());
      unjudged += " " + std::to_string(path_ms) + " ms:" + moves;
      continue;
    }
    const auto r = ta::replay_echo_path(*still);
    std::printf("[echo-path] %3d ms PulseAudio echo path, defaults: echo reduction %5.1f dB (worst second %5.1f), "
                "near end %+.1f dB, delay found %d ms\n",
                path_ms, r.erle, r.worst_second, r.near_change, r.delay_ms);
    EXPECT_GE(r.erle, 35.0) << path_ms;
    EXPECT_LE(std::abs(r.near_change), 3.0) << path_ms;
    if (r.erle < 35.0 || std::abs(r.near_change) > 3.0) {
      // A take that fails is kept, so that the canceller can be studied on that very audio
      // (TULOR_ECHO_PATH_LOAD=<dir> build/dev/echo_path_live_bench replays such takes).
      const auto dir = std::filesystem::current_path() / "echo-path-failed";
      const auto file = dir / ("path" + std::to_string(path_ms) + "_take" + std::to_string(::getpid()) + ".bin");
      std::filesystem::create_directories(dir);
      if (ta::save_recording(*still, file)) std::printf("[echo-path] take kept in %s\n", file.c_str());
    }
  }
  if (!unjudged.empty()) GTEST_SKIP() << "no fixed echo path to judge the canceller on for" << unjudged;
}

}  // namespace
}  // namespace tulor::audio

// The echo canceller on a real Linux echo path: a PulseAudio server whose speaker is looped back
// into the microphone with a set latency, recorded through the application's audio layer and
// replayed through the resampler and the canceller (echo_path_rig.hpp).
#include <gtest/gtest.h>

#include <cstdio>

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

// Desktop echo paths from short to long, with the defaults and no setting. The goal, 30 dB on every
// take, is the floor: 18 takes on a loaded machine gave 47-58 dB, the worst second 41 dB
// (bench/echo_path_live_bench.cpp carries the figures over several takes).
TEST_F(EchoPathRig, DefaultsCancelShortAndLongPaths) {
  ::unsetenv("TULOR_ASSISTANT_AEC_DELAY_MS");
  for (int path_ms : {20, 60, 150}) {
    std::string error;
    const auto rec = ta::record_echo_path(path_ms, error);
    ASSERT_GT(rec.blocks.size(), 100u) << error;
    EXPECT_TRUE(error.empty()) << error;
    const auto r = ta::replay_echo_path(rec);
    std::printf("[echo-path] %3d ms PulseAudio echo path, defaults: echo reduction %5.1f dB (worst second %5.1f), "
                "near end %+.1f dB, delay found %d ms\n",
                path_ms, r.erle, r.worst_second, r.near_change, r.delay_ms);
    EXPECT_GE(r.erle, 30.0) << path_ms;
    EXPECT_LE(std::abs(r.near_change), 3.0) << path_ms;
  }
}

}  // namespace
}  // namespace tulor::audio

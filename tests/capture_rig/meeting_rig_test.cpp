// A meeting through the commands against the PulseAudio rig and the loopback speech-to-text fake:
// audio played into the virtual microphone reaches the back end as 100 ms chunks, and the stop
// returns only once every channel's last transcript was confirmed.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "fakes/app_services.hpp"
#include "audio/loopback_capture.hpp"
#include "capture/capture.hpp"
#include "fakes/capture_support.hpp"
#include "fakes/stt_server.hpp"
#include "cmd/commands.hpp"
#include "platform/audio/audio_system.hpp"

using namespace tulor;
namespace pa = tulor::platform::audio;
using namespace std::chrono_literals;

namespace {
// Runs a command the way the table dispatches it: the payload is decoded against the command's own
// declaration, then the body variant decides the route. An async body is driven to completion by
// run_sync, a sync one is called directly, so the test gets plain JSON back in both cases. An
// unknown name throws before the null pointer could be used.
OJson call(const cmd::CommandTable& table, const std::string& name, const app::AppStatePtr& state,
           Json payload = Json::object()) {
  const auto* c = table.find(name);
  if (!c) throw std::runtime_error("no command " + name);
  auto args = cmd::decode_args(*c, payload, nullptr);
  cmd::CallContext ctx{"main", state, "test"};
  if (auto* body = std::get_if<cmd::AsyncBody>(&c->body)) return testkit::run_sync((*body)(ctx, args));
  return std::get<cmd::SyncBody>(c->body)(ctx, args);
}
}  // namespace

TEST(MeetingRig, MicrophoneChunksReachTheBackEndAndTheStopIsConfirmed) {
  TULOR_REQUIRE_PULSE_RIG();
  app::Services services;
  services.audio = pa::make_pulse_audio_system();
  const auto table = tulor::testing::application_table(services);
  // The process id in the name keeps concurrent runs out of each other's settings directory.
  const auto cfg = std::filesystem::temp_directory_path() / ("meeting-rig-" + std::to_string(::getpid()));
  ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  // Created before the variables are set, because the address the resolver must find comes from
  // this object.
  fakes::SttServer server;
  ::setenv("TULOR_ASSISTANT_BACKEND_URL", server.base_url().c_str(), 1);
  ::setenv("TULOR_ASSISTANT_APP_SECRET", "rig", 1);
  testkit::EventRecorder events;
  auto state = app::AppState::create(events.emitter());

  auto started = call(table, "start_capture", state, Json{{"micName", "anything"}, {"capSeconds", 600}});
  EXPECT_TRUE(started["running"].get<bool>());
  EXPECT_TRUE(started["mic_ok"].get<bool>());
  EXPECT_TRUE(started["loopback_ok"].get<bool>());

  // "Speak" into the virtual microphone: a loud tone for 2 s.
  auto sys = services.audio;
  auto sinks = sys->outputs();
  ASSERT_TRUE(sinks);
  std::optional<pa::DeviceDesc> feed;
  for (auto& s : *sinks)
    if (s.id == "mic_feed") feed = s;
  ASSERT_TRUE(feed);
  // The sample counter outlives each callback call, so the sine continues across buffers without a
  // jump in phase.
  auto n = std::make_shared<std::uint64_t>(0);
  auto play = sys->play(
      *feed,
      [n, rate = feed->rate, ch = feed->channels](std::span<float> out) {
        // Only whole interleaved frames are written: with 2 channels, a buffer of 10 floats gets 5
        // frames, both channels carrying the same value.
        for (std::size_t i = 0; i + ch <= out.size(); i += ch) {
          const auto v = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>((*n)++) / rate));
          for (std::size_t c = 0; c < ch; ++c) out[i + c] = v;
        }
      },
      {});
  ASSERT_TRUE(play) << play.error();
  // At 16 kHz, 16-bit mono, a 3200-byte chunk holds 1600 samples or 100 ms, so 15 binary frames
  // mean about 1.5 s of the tone has arrived.
  ASSERT_TRUE(server.wait_until([](const std::vector<fakes::SttConnection>& cs) {
    for (auto& c : cs)
      if (c.request.query_param("speaker") == "M" && c.count(fakes::SttFrame::Kind::Binary) >= 15) return true;
    return false;
  }));
  play->reset();

  auto stopped = call(table, "stop_capture", state);
  EXPECT_EQ(json::dump(stopped), R"({"running":false,"paused":false,"mic_ok":false,"loopback_ok":false,"error":null,"warming_up":false})");
  // Checked on the state because the returned status has no field for it.
  EXPECT_FALSE(state->capture.lock()->drain_failed);

  for (auto& c : server.connections()) {
    // The wait above has already seen a connection with speaker M, so this filter cannot leave the
    // loop without one to check.
    if (c.request.query_param("speaker") != "M") continue;
    std::vector<std::size_t> sizes;
    for (auto& f : c.frames)
      if (f.kind == fakes::SttFrame::Kind::Binary) sizes.push_back(f.data.size());
    ASSERT_FALSE(sizes.empty());
    // The last chunk is left out because the stop flushes whatever remains, which may be shorter
    // than 3200 bytes.
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 3200u) << "frame " << i;
    auto texts = c.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "InputAudioEnd"), texts.end());
  }
  ::unsetenv("TULOR_ASSISTANT_BACKEND_URL");
  ::unsetenv("TULOR_ASSISTANT_APP_SECRET");
  std::filesystem::remove_all(cfg);
}

// Meeting capture and its speech-to-text sessions together: each channel's pipeline starts a real
// session against the loopback back end, and the words come back as "tone-transcript-delta" events
// labelled with that channel. The exit path waits for those sessions' final drains.
#include <gtest/gtest.h>

#include <thread>

#include "capture/capture.hpp"
#include "capture/capture_pipeline.hpp"
#include "fakes/runtime.hpp"
#include "harness.hpp"
#include "root/composition_root.hpp"
#include "root/exit_path.hpp"

namespace tulor::stt::testing {
namespace {

using fakes::SttAction;
using fakes::SttConnection;
using fakes::SttScript;

class CaptureSessions : public SessionFixture {
 protected:
  struct Run {
    app::AppStatePtr state;
    Sender<audio::SampleBlock> blocks;
    StopSender shutdown;
    std::optional<rt::JoinHandle<bool>> task;
  };

  std::unique_ptr<Run> start(std::uint8_t channel) {
    auto run = std::make_unique<Run>();
    run->state = app::AppState::create(emitter);
    run->state->capture.lock()->status.running = true;
    auto [btx, brx] = BoundedQueue<audio::SampleBlock>::make(1000);
    auto [stx, srx] = make_stop();
    run->blocks = std::move(btx);
    run->shutdown = std::move(stx);
    capture::PipelineInputs in;
    in.state = run->state;
    in.channel = channel;
    in.frames_rx = std::move(brx);
    in.sample_rate = 16000;
    in.channels = 1;
    in.muted = channel == 0 ? run->state->capture.mic_muted : run->state->capture.loopback_muted;
    in.paused = run->state->capture.paused;
    in.meeting_id = "meeting-7";
    in.shutdown_rx = std::move(srx);
    in.start_session = [this](const rt::Runtime& runtime, SessionConfig cfg) {
      return start_session(runtime, std::move(cfg), fast());
    };
    run->task = testkit::spawn(capture::run_capture_pipeline(std::move(in)));
    return run;
  }

  static void speak(Run& r, int blocks) {
    for (int i = 0; i < blocks; ++i) ASSERT_TRUE(r.blocks.try_send(audio::SampleBlock(160, 0.3f)));
  }
};

SttScript answers_with(std::string word) {
  SttScript s;
  s.on_audio = [word](std::size_t i, const std::string&) {
    return i == 0 ? std::vector<SttAction>{SttAction::words({word})} : std::vector<SttAction>{};
  };
  return s;
}

// Each channel's words reach the windows as "tone-transcript-delta" with its own letter, on a
// connection that names the channel and the meeting.
TEST_F(CaptureSessions, MeetingCaptureEmitsTranscriptDeltaPerChannel) {
  struct Case {
    std::uint8_t channel;
    const char* letter;
    const char* word;
  };
  for (const Case c : {Case{0, "M", "микрофон"}, Case{1, "K", "собеседник"}}) {
    SCOPED_TRACE(c.letter);
    rec.clear();
    const auto before = server.connection_count();
    server.push_script(answers_with(c.word));
    auto run = start(c.channel);
    speak(*run, 30);  // three chunks of 100 ms
    ASSERT_TRUE(rec.wait_events(1));
    run->shutdown.request_stop();
    auto out = run->task->join_blocking(20s);
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::get<0>(*out)) << "the drain was confirmed";
    auto ev = rec.events();
    ASSERT_GE(ev.size(), 2u);  // the words, then "finished"
    for (const auto& e : ev) {
      EXPECT_EQ(e.name, "tone-transcript-delta");
      EXPECT_EQ(e.payload["channel"], c.letter);
    }
    EXPECT_EQ(ev[0].payload["tokens"][0]["text"], c.word);
    auto conn = server.connections().at(before);
    EXPECT_EQ(conn.request.query_param("speaker"), c.letter);
    EXPECT_EQ(conn.request.query_param("meeting_id"), "meeting-7");
  }
}

// Exit during a meeting: the exit path stops capture and waits for the final drain instead of
// leaving after 400 ms, so the last words and the back end's "finished" arrive before it returns.
TEST_F(CaptureSessions, ExitDuringAMeetingWaitsForTheFinalDrains) {
  SttScript slow;
  slow.on_input_end = {SttAction::wait(1500ms), SttAction::words({"последнее"}), SttAction::finished()};
  server.push_script(slow);
  auto run = start(0);
  speak(*run, 30);
  ASSERT_TRUE(wait_conn(0, [](const SttConnection& c) { return c.count(fakes::SttFrame::Kind::Binary) >= 3; }));
  // What capture start registers: the stop relay and the drain acknowledgement of the run.
  auto [ack_tx, ack_rx] = OneShot<bool>::make();
  {
    auto g = run->state->capture.lock();
    g->drain_acks.push_back(std::move(ack_rx));
  }
  auto ack = std::make_shared<Sender<bool>>(std::move(ack_tx));
  auto task = std::make_shared<rt::JoinHandle<bool>>(std::move(*run->task));
  std::thread watcher([task, ack] {
    auto out = task->join_blocking(30s);
    ack->try_send(out && std::get<0>(*out));
  });
  auto shutdown = std::make_shared<StopSender>(std::move(run->shutdown));
  app::Services services;
  services.state = run->state;
  services.exit_steps.capture_stop = [shutdown](const app::AppStatePtr& s) {
    s->capture.lock()->status.running = false;
    shutdown->request_stop();
  };
  root::on_exit_requested(services);
  // Everything the drain brought was delivered before the exit path returned.
  auto ev = rec.events();
  watcher.join();
  ASSERT_GE(ev.size(), 2u) << "the exit path did not wait for the drain";
  EXPECT_EQ(ev[ev.size() - 2].payload["tokens"][0]["text"], "последнее");
  EXPECT_EQ(ev.back().payload["finished"], true);
}

// The wait is bounded: a drain that never answers holds the exit no longer than the bound.
TEST_F(CaptureSessions, ExitWaitForDrainsIsBounded) {
  auto state = app::AppState::create();
  state->capture.lock()->status.running = true;
  auto [ack_tx, ack_rx] = OneShot<bool>::make();  // never answered
  state->capture.lock()->drain_acks.push_back(std::move(ack_rx));
  app::Services services;
  services.state = state;
  services.exit_steps.capture_stop = [](const app::AppStatePtr& s) { s->capture.lock()->status.running = false; };
  root::ExitTiming timing;
  timing.drain_bound = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  root::on_exit_requested(services, timing);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_TRUE(rec.wait_logs("exit: the last transcript of the meeting was not confirmed", 1, 5s));
}

}  // namespace
}  // namespace tulor::stt::testing

#include "ask_dictation/ask_dictation.hpp"

#include <gtest/gtest.h>

#include "capture/fake_session.hpp"
#include "fakes/stt_server.hpp"
#include "fakes/capture_support.hpp"
#include "cmd/commands.hpp"
#include "fakes/app_services.hpp"
#include "root/composition_root.hpp"
#include "fakes/fake_audio_system.hpp"
#include "core/log_texts.hpp"

using namespace tulor;
using namespace tulor::ask_dictation;
namespace pa = tulor::platform::audio;
using namespace std::chrono_literals;
using tulor::testkit::FakeSession;
using tulor::testkit::FakeSessions;
using Phase = app::AskDictationState::Phase;

namespace {

using testkit::fail_text;

class DictationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", "/nonexistent-for-dictation-tests", 1);
    fake = std::make_shared<pa::FakeAudioSystem>();
    options.audio = fake;
    options.start_session = sessions.starter();
    options.timings.final_wait = 500ms;
    state = app::AppState::create(events.emitter());
  }
  void TearDown() override {
    request_ask_dictation_stop(state);
    wait_idle();
  }
  bool wait_idle() {
    const auto d = std::chrono::steady_clock::now() + 10s;
    while (state->dictation.lock()->phase != Phase::Idle) {
      if (std::chrono::steady_clock::now() > d) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::vector<std::string> statuses() { return events.raw_named("ask-dictation-status"); }
  bool wait_final(std::size_t finals = 1) {
    return events.wait_raw("ask-dictation-status", [&](const std::vector<std::string>& r) {
      std::size_t n = 0;
      for (auto& x : r) n += x.find(R"("state":"idle")") != std::string::npos || x.find(R"("state":"error")") != std::string::npos;
      return n >= finals;
    });
  }
  std::shared_ptr<pa::FakeAudioSystem> fake;
  FakeSessions sessions;
  Options options;
  app::AppStatePtr state;
  testkit::EventRecorder events;
  testkit::LogRecorder logs;
};

}  // namespace

TEST_F(DictationTest, RefusalsInOrderAndTheWindowRule) {
  for (const char* name : {"start_ask_dictation", "stop_ask_dictation"}) {
    const auto* c = tulor::testing::find_command(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(cmd::window_refusal(*c, "main"), "Диктовка доступна только в главном окне.") << name;
    EXPECT_EQ(cmd::window_refusal(*c, "home"), std::nullopt) << name;
  }
  struct Case {
    std::function<void(app::AppState&)> set;
    const char* text;
  };
  auto sound_check_runs = [](app::AppState& s) { s.sound_check.lock()->level_test = app::LevelTest{make_stop().first, std::nullopt}; };
  const Case cases[] = {
      {[&](app::AppState& s) { s.capture.lock()->status.running = true; sound_check_runs(s); }, "Во время встречи диктовка недоступна."},
      {[](app::AppState& s) { s.capture.lock()->stop_or_start_in_progress = true; }, "Во время встречи диктовка недоступна."},
      {[&](app::AppState& s) { sound_check_runs(s); s.dictation.lock()->phase = Phase::Running; }, "Сначала остановите проверку звука в настройках."},
      {[](app::AppState& s) { s.dictation.lock()->phase = Phase::StartingOrStopping; s.dictation.lock()->generation = 9; }, "Диктовка уже запущена."},
  };
  for (const auto& c : cases) {
    auto s = app::AppState::create();
    c.set(*s);
    const auto gen = s->dictation.lock()->generation;
    EXPECT_EQ(fail_text(start_ask_dictation(s, options)), c.text);
    EXPECT_EQ(s->dictation.lock()->generation, gen);  // a refused start takes no generation
  }
  EXPECT_TRUE(statuses().empty());
  // Idle: a stop succeeds and says nothing.
  request_ask_dictation_stop(state);
  EXPECT_TRUE(statuses().empty());
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds t = 10s) {
  const auto d = std::chrono::steady_clock::now() + t;
  while (!p()) {
    if (std::chrono::steady_clock::now() > d) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(DictationTest, GenerationsChunksAndTheStatusSequence) {
  // The session holds its end until both stop requests are in, so that the second one finds the
  // dictation still winding up, however the threads are scheduled.
  sessions.configure = [](FakeSession& s) { s.hang_on_close = true; };
  options.timings.final_wait = 60s;
  testkit::run_sync(start_ask_dictation(state, options));
  {
    auto g = state->dictation.lock();
    EXPECT_EQ(g->phase, Phase::Running);
    EXPECT_EQ(g->generation, 1u);
  }
  auto mic = fake->wait_record("fake_mic");
  ASSERT_TRUE(mic);
  auto s = sessions.get(0);
  ASSERT_TRUE(s);
  std::vector<float> block(960, 0.0f);
  block[5] = 0.5f;
  for (int i = 0; i < 25; ++i) mic->push(block);  // 2.5 chunks of 100 ms
  ASSERT_TRUE(eventually([&] { return s->chunks().size() == 2; }));
  request_ask_dictation_stop(state);
  request_ask_dictation_stop(state);  // a second request says "stopping" again
  s->hang_on_close = false;
  ASSERT_TRUE(wait_final());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(statuses(), (std::vector<std::string>{R"({"state":"listening","error":null})", R"({"state":"stopping","error":null})",
                                                  R"({"state":"stopping","error":null})", R"({"state":"idle","error":null})"}));
  auto chunks = s->chunks();
  // The stop wins over blocks still queued: the last partial chunk holds up to the 5 blocks left,
  // and is sent only when it holds any.
  ASSERT_GE(chunks.size(), 2u);
  ASSERT_LE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].pcm.size(), 3200u);
  EXPECT_EQ(chunks[0].raw_peak, 16383);  // the peak of the block that completed the chunk
  EXPECT_EQ(chunks[0].speech_verdict, stt::SpeechVerdict::NoVerdict);
  if (chunks.size() == 3) {
    EXPECT_GT(chunks[2].pcm.size(), 0u);
    EXPECT_LE(chunks[2].pcm.size(), 1600u);
    EXPECT_EQ(chunks[2].raw_peak, 0);
  }
  EXPECT_TRUE(s->closed);
  auto stopped = logs.with_message(log::texts::kDictationStopped);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(testkit::LogRecorder::field(stopped[0], "reason"), "Some(Manual)");
  EXPECT_TRUE(mic->wait_closed(5s));
  EXPECT_EQ(sessions.meeting_ids.at(0), std::nullopt);

  // The next dictation takes the next generation; an old generation's clear leaves it alone.
  sessions.configure = nullptr;
  testkit::run_sync(start_ask_dictation(state, options));
  EXPECT_EQ(state->dictation.lock()->generation, 2u);
  clear_ask_dictation(state, 1);
  EXPECT_EQ(state->dictation.lock()->phase, Phase::Running);
  // While it winds up, a new start is refused.
  state->dictation.lock()->phase = Phase::StartingOrStopping;
  EXPECT_EQ(fail_text(start_ask_dictation(state, options)), "Диктовка уже запущена.");
  state->dictation.lock()->phase = Phase::Running;
}

// The last partial chunk, deterministically: the microphone's queue yields every block before its
// end, so the wind-up flushes exactly the 5 blocks left, with peak 0.
TEST_F(DictationTest, LastPartialChunkIsFlushedAtTheWindUp) {
  testkit::run_sync(start_ask_dictation(state, options));
  auto mic = fake->wait_record("fake_mic");
  ASSERT_TRUE(mic);
  auto s = sessions.get(0);
  ASSERT_TRUE(s);
  std::vector<float> block(960, 0.0f);
  block[5] = 0.5f;
  for (int i = 0; i < 25; ++i) mic->push(block);
  mic->fail("Entity killed");
  ASSERT_TRUE(wait_final());
  ASSERT_TRUE(wait_idle());
  auto chunks = s->chunks();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].pcm.size(), 3200u);
  EXPECT_EQ(chunks[1].pcm.size(), 3200u);
  EXPECT_EQ(chunks[2].pcm.size(), 1600u);
  EXPECT_EQ(chunks[2].raw_peak, 0);
  EXPECT_NE(std::count(chunks[2].pcm.begin(), chunks[2].pcm.end(), 0), 1600) << "the partial chunk carries the audio";
}

TEST_F(DictationTest, MicrophoneFailureAndEndings) {
  auto script = pa::FakeAudioSystem::standard();
  script.input.reset();
  fake->set_script(script);
  EXPECT_EQ(fail_text(start_ask_dictation(state, options)), "Не удалось запустить микрофон. Проверьте разрешение в настройках системы.");
  EXPECT_EQ(state->dictation.lock()->phase, Phase::Idle);
  EXPECT_EQ(statuses().back(), R"({"state":"error","error":"Не удалось запустить микрофон. Проверьте разрешение в настройках системы."})");

  // The microphone's queue ends: wind-up, then the microphone text.
  fake->set_script(pa::FakeAudioSystem::standard());
  testkit::run_sync(start_ask_dictation(state, options));
  fake->wait_record("fake_mic", 0)->fail("Entity killed");
  ASSERT_TRUE(wait_final(2));
  EXPECT_EQ(statuses().back(), R"({"state":"error","error":"Микрофон перестал передавать звук."})");
  ASSERT_TRUE(wait_idle());

  // The session ends by itself: at once, its own text.
  testkit::run_sync(start_ask_dictation(state, options));
  ASSERT_TRUE(eventually([&] { return sessions.count(0) == 2; }));
  sessions.get(0, 1)->end(stt::SessionResult());
  ASSERT_TRUE(wait_final(3));
  EXPECT_EQ(statuses().back(), R"({"state":"error","error":"Распознавание речи завершилось раньше времени."})");
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(fake->wait_record("fake_mic", 1)->wait_closed(5s));
}

TEST_F(DictationTest, WaitingForRoomStillObeysStopAndDeadline) {
  sessions.configure = [](FakeSession& s) { s.stall = true; };
  Timings t;
  t.final_wait = 300ms;
  t.last_chunk_wait = 100ms;
  options.timings = t;
  // Stop while the queue is full.
  testkit::run_sync(start_ask_dictation(state, options));
  auto mic = fake->wait_record("fake_mic", 0);
  for (int i = 0; i < 64 * 10 + 60; ++i) mic->push(std::vector<float>(960, 0.1f));  // 70 chunks for a queue of 64
  // The stalled session has taken the first frames; the stop may come while the rest still queue.
  ASSERT_TRUE(eventually([&] {
    auto s = sessions.get(0);
    return s && s->queued > 0;
  }));
  request_ask_dictation_stop(state);
  ASSERT_TRUE(wait_final(1));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(statuses().back(), R"({"state":"error","error":"Не удалось завершить распознавание речи."})");
  EXPECT_EQ(testkit::LogRecorder::field(logs.with_message(log::texts::kDictationStopped).back(), "reason"), "Some(Manual)");

  // The deadline while the queue is full.
  t.limit = 500ms;
  options.timings = t;
  testkit::run_sync(start_ask_dictation(state, options));
  auto mic2 = fake->wait_record("fake_mic", 1);
  for (int i = 0; i < 64 * 10 + 60; ++i) mic2->push(std::vector<float>(960, 0.1f));
  ASSERT_TRUE(wait_final(2));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(testkit::LogRecorder::field(logs.with_message(log::texts::kDictationStopped).back(), "reason"), "Some(Timeout)");
}

// The waits end at their events, not at their limits: with every limit a minute long, a stop while
// nothing arrives ends the listening, and the session's end ends the wait for it, both long before.
TEST_F(DictationTest, WaitsEndAtTheirEventsNotAtTheirLimits) {
  Timings t;
  t.limit = 60s;
  t.final_wait = 60s;
  options.timings = t;
  testkit::run_sync(start_ask_dictation(state, options));
  auto mic = fake->wait_record("fake_mic");
  ASSERT_TRUE(mic);
  ASSERT_TRUE(eventually([&] { return sessions.count(0) == 1; }));
  // Nothing arrives; the dictation checks for a stop before every wait and its waits end on one.
  const auto t0 = std::chrono::steady_clock::now();
  request_ask_dictation_stop(state);
  ASSERT_TRUE(wait_final());
  ASSERT_TRUE(wait_idle());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(statuses().back(), R"({"state":"idle","error":null})");  // the session ended well when its queue closed
  EXPECT_TRUE(sessions.get(0)->closed);
}

TEST_F(DictationTest, StopWhileTheMicrophoneOpens) {
  auto script = pa::FakeAudioSystem::standard();
  script.input_delay = 300ms;
  fake->set_script(script);
  // Reserve as a start would, then stop before the microphone is in: the start winds itself up.
  std::thread stopper([&] {
    eventually([&] { return state->dictation.lock()->phase != Phase::Idle; });
    request_ask_dictation_stop(state);
  });
  testkit::run_sync(start_ask_dictation(state, options));
  stopper.join();
  ASSERT_TRUE(wait_idle());
  auto st = statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.front(), R"({"state":"stopping","error":null})");
  EXPECT_EQ(st.back(), R"({"state":"idle","error":null})");
  EXPECT_EQ(st.size(), 2u);
  EXPECT_TRUE(fake->wait_record("fake_mic")->wait_closed(5s));
}

// With a real speech-to-text session: dictation speaks on channel 0 ("M", no meeting), and its
// words reach the page as "ask-dictation-delta", never as the meeting's "tone-transcript-delta".
TEST_F(DictationTest, DictationUsesChannelZeroAndItsOwnEvent) {
  fakes::SttServer server;
  fakes::SttScript script;
  script.on_audio = [](std::size_t i, const std::string&) {
    return i == 0 ? std::vector<fakes::SttAction>{fakes::SttAction::words({"вопрос"})} : std::vector<fakes::SttAction>{};
  };
  server.set_default_script(script);
  ::setenv("TULOR_ASSISTANT_BACKEND_URL", server.base_url().c_str(), 1);
  ::unsetenv("VELMORA_BACKEND_URL");
  options.start_session = [](const rt::Runtime& runtime, stt::SessionConfig cfg) {
    return stt::start_session(runtime, std::move(cfg));
  };
  Timings t;
  t.final_wait = 5s;
  options.timings = t;
  testkit::run_sync(start_ask_dictation(state, options));
  auto mic = fake->wait_record("fake_mic");
  ASSERT_TRUE(mic);
  std::vector<float> block(960, 0.2f);
  for (int i = 0; i < 30; ++i) mic->push(block);
  ASSERT_TRUE(events.wait([](const auto& items) {
    for (auto& i : items)
      if (i.name == "ask-dictation-delta") return true;
    return false;
  }));
  request_ask_dictation_stop(state);
  ASSERT_TRUE(wait_final());
  EXPECT_EQ(statuses().back(), R"({"state":"idle","error":null})");
  auto deltas = events.named("ask-dictation-delta");
  ASSERT_GE(deltas.size(), 2u);  // the word, then "finished"
  for (auto& d : deltas) EXPECT_EQ(d.payload["channel"], "M");
  EXPECT_EQ(deltas[0].payload["tokens"][0]["text"], "вопрос");
  EXPECT_TRUE(events.named("tone-transcript-delta").empty());
  auto conns = server.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].request.query_param("speaker"), "M");
  EXPECT_FALSE(conns[0].request.query_param("meeting_id"));
  EXPECT_FALSE(conns[0].request.header("authorization"));
  options.start_session = sessions.starter();
  ::unsetenv("TULOR_ASSISTANT_BACKEND_URL");
}

TEST(DictationHooks, ExitPathStopsADictation) {
  testkit::EventRecorder events;
  auto state = app::AppState::create(events.emitter());
  {
    auto g = state->dictation.lock();
    g->phase = Phase::Running;
    g->generation = 4;
  }
  root::exit_steps().dictation_stop(state);
  EXPECT_TRUE(state->dictation.lock()->cancelled);
  EXPECT_EQ(events.raw_named("ask-dictation-status"), std::vector<std::string>{R"({"state":"stopping","error":null})"});
}

// Capture start, stop, status and teardown through the command bodies, on the fake audio layer
// with stand-in sessions.
#include <gtest/gtest.h>

#include "fakes/app_services.hpp"
#include "root/composition_root.hpp"
#include "root/environment.hpp"
#include "audio/loopback_capture.hpp"
#include "capture/fake_session.hpp"
#include "ask_dictation/ask_dictation.hpp"
#include "audio_test/audio_test.hpp"
#include "capture/capture.hpp"
#include "capture/devices.hpp"
#include "permissions/permissions.hpp"
#include "fakes/capture_support.hpp"
#include "fakes/join.hpp"
#include "cmd/commands.hpp"
#include "fakes/fake_audio_system.hpp"
#include "core/log_texts.hpp"

using namespace tulor;
using namespace tulor::capture;
namespace pa = tulor::platform::audio;
using namespace std::chrono_literals;
using tulor::testkit::FakeSession;
using tulor::testkit::FakeSessions;

namespace {

using testkit::fail_text;

// Comparing the whole status as JSON text also pins the field order and the explicit nulls that
// listeners receive.
std::string js(const app::CaptureStatus& s) { return json::dump(capture_status_to_json(s)); }

// The tests drive start_capture, stop_capture and the shared teardown against one AppState. The
// fake audio system plays the devices, FakeSessions records what each channel opened (0 is the
// microphone, 1 the system sound), and the event recorder keeps the published statuses. Since
// capture goes on in the background after a start returns, later effects are waited for and not
// read at once.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<pa::FakeAudioSystem>();
    options.audio = fake;
    options.loopback = {2000ms, 0ms};
    options.start_session = sessions.starter();
    // The default warm-up is 1500 ms; 100 ms is short enough to wait out, yet leaves a warming_up
    // status to be seen first.
    options.timings.aec_warmup = 100ms;
    state = app::AppState::create(events.emitter());
  }
  // Members are destroyed in reverse order, so the event recorder goes before the state. Tearing
  // down here lets a run left by a test end while the recorder can still take its last status.
  // After a test that stopped by itself this only publishes again.
  void TearDown() override {
    stop_capture_inner(state, std::nullopt);
  }
  std::shared_ptr<pa::FakeAudioSystem> fake;
  FakeSessions sessions;
  RunOptions options;
  app::AppStatePtr state;
  testkit::EventRecorder events;
  testkit::LogRecorder logs;
};

}  // namespace

TEST_F(CaptureTest, StartRunsBothChannelsAndAStartWhileRunningOpensNothingNew) {
  // The meeting id and the mute are set before the start, because the start is what hands the id
  // to the sessions and clears the flag.
  state->meeting.lock()->current_meeting_id = "m-1";
  state->capture.mic_muted->store(true);
  auto s = testkit::run_sync(start_capture(state, std::string("Any Mic"), std::nullopt, std::nullopt, options));
  // The start answers before the echo canceller has warmed up, hence warming_up is true although
  // both channels run.
  EXPECT_EQ(js(s), R"({"running":true,"paused":false,"mic_ok":true,"loopback_ok":true,"error":null,"warming_up":true})");
  EXPECT_FALSE(state->capture.mic_muted->load());  // a start clears the flags
  auto mic = fake->wait_record("fake_mic");
  auto mon = fake->wait_record("fake_speaker.monitor");
  ASSERT_TRUE(mic && mon);
  ASSERT_TRUE(events.wait_payload("capture-status", js(s)));
  // The warm-up end clears warming_up and says so.
  ASSERT_TRUE(events.wait_payload("capture-status",
                                  R"({"running":true,"paused":false,"mic_ok":true,"loopback_ok":true,"error":null,"warming_up":false})"));
  auto again = testkit::run_sync(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options));
  EXPECT_TRUE(again.running);
  // A start while running answers with the status before it opens anything or starts any task.
  EXPECT_EQ(fake->records_opened("fake_mic"), 1u);
  // Together with the single microphone record this shows that the second start neither reopened
  // the device nor began another transcript.
  EXPECT_EQ(sessions.count(0), 1u);
  EXPECT_EQ(sessions.meeting_ids.at(0), std::optional<std::string>("m-1"));
}

TEST_F(CaptureTest, StopWaitsForEveryDrainAndConfirms) {
  testkit::run_sync(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options));
  auto mic = fake->wait_record("fake_mic");
  // Sound is delivered before the stop, so the sessions are closed after a run that really carried
  // audio.
  for (int i = 0; i < 30; ++i) mic->push(std::vector<float>(960, 0.1f));
  auto s = testkit::run_sync(stop_capture(state));
  EXPECT_EQ(js(s), R"({"running":false,"paused":false,"mic_ok":false,"loopback_ok":false,"error":null,"warming_up":false})");
  auto m = sessions.get(0), k = sessions.get(1);
  ASSERT_TRUE(m && k);
  // The flags are read without waiting: both closes must be complete by the time stop_capture
  // returns.
  EXPECT_TRUE(m->closed);
  EXPECT_TRUE(k->closed);
  EXPECT_TRUE(mic->wait_closed(5s));
  // Only a stop whose sessions all closed without an error leaves this flag false.
  EXPECT_FALSE(state->capture.lock()->drain_failed);
}

TEST_F(CaptureTest, UnconfirmedStopReturnsTheTextAgainUntilTheNextStart) {
  // The hook sets up the sessions the next start creates, so it must be in place before that
  // start. Both channels then fail to close.
  sessions.configure = [](FakeSession& s) { s.close_result = unexpected(std::string("Soniox EOS drain timed out before finished")); };
  testkit::run_sync(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options));
  auto s = testkit::run_sync(stop_capture(state));
  // The text is added to the answer of the stop only; the capture is over all the same, so running
  // is false.
  EXPECT_EQ(s.error, std::optional<std::string>(kUnconfirmed));
  EXPECT_FALSE(s.running);
  EXPECT_EQ(state->capture.lock()->status.error, std::nullopt);  // the stored status keeps the teardown's null
  // Two sessions failed, yet the loss is logged once for the stop.
  EXPECT_EQ(logs.count(log::texts::kTranscriptNotAcknowledged), 1u);
  // Again at once, without waiting.
  EXPECT_EQ(testkit::run_sync(stop_capture(state)).error, std::optional<std::string>(kUnconfirmed));
  // A start clears it (after noting the failed drain).
  sessions.configure = nullptr;
  testkit::run_sync(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options));
  EXPECT_FALSE(state->capture.lock()->drain_failed);
  EXPECT_EQ(testkit::run_sync(stop_capture(state)).error, std::nullopt);
}

TEST_F(CaptureTest, RefusalsAndMicrophoneFailure) {
  // Dictation and capture exclude each other, so a start is refused while the dictation phase is
  // Running.
  state->dictation.lock()->phase = app::AskDictationState::Phase::Running;
  EXPECT_EQ(fail_text(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options)), kDictationFirst);
  state->dictation.lock()->phase = app::AskDictationState::Phase::Idle;
  // Setting the flag by hand stands for another start or stop under way; both commands must
  // refuse, each before changing anything.
  state->capture.lock()->stop_or_start_in_progress = true;
  EXPECT_EQ(fail_text(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options)), kInProgress);
  EXPECT_EQ(fail_text(stop_capture(state)), kInProgress);
  // The refused calls did not set the flag and so leave it alone; it has to be cleared by hand for
  // the next start to get through.
  state->capture.lock()->stop_or_start_in_progress = false;
  auto script = pa::FakeAudioSystem::standard();
  // With no input device the start passes the earlier checks and fails while opening the
  // microphone.
  script.input.reset();
  fake->set_script(script);
  EXPECT_EQ(fail_text(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options)),
            "микрофон не запустился: нет устройства ввода звука (проверьте разрешение микрофона в Настройках)");
  // The failed start has given the flag back; if it stayed set, later starts and stops would be
  // refused as in progress.
  EXPECT_FALSE(state->capture.lock()->stop_or_start_in_progress);
  // A stop with no run ever started is confirmed.
  EXPECT_EQ(js(testkit::run_sync(stop_capture(state))),
            R"({"running":false,"paused":false,"mic_ok":false,"loopback_ok":false,"error":null,"warming_up":false})");
}

TEST_F(CaptureTest, WithoutSystemSoundOnlyTheMicrophoneRuns) {
  auto script = pa::FakeAudioSystem::standard();
  // Taking away the monitor source leaves the microphone alone. That is a normal run: loopback_ok
  // is false but error stays null, and there is no warm-up because no system sound is there to
  // cancel.
  script.monitor.reset();
  fake->set_script(script);
  auto s = testkit::run_sync(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options));
  EXPECT_EQ(js(s), R"({"running":true,"paused":false,"mic_ok":true,"loopback_ok":false,"error":null,"warming_up":false})");
  // The missing channel opens no transcript session either, so the stop has just one to wait for
  // and is still confirmed.
  EXPECT_EQ(sessions.count(1), 0u);
  EXPECT_EQ(testkit::run_sync(stop_capture(state)).error, std::nullopt);
}

TEST_F(CaptureTest, PauseMuteAndTheirCommands) {
  // Pausing needs a run; without one the command throws and does not store a flag for later.
  EXPECT_THROW(pause_capture(state, true), cmd::CommandError);
  testkit::run_sync(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options));
  auto paused = pause_capture(state, true);
  EXPECT_EQ(json::dump(paused), R"({"running":true,"paused":true,"mic_ok":true,"loopback_ok":true,"error":null,"warming_up":false})");
  EXPECT_TRUE(state->capture.paused->load());
  auto resumed = pause_capture(state, false);
  EXPECT_FALSE(resumed["warming_up"].get<bool>());  // resuming does not set it again
  // Muting only flips the flag and publishes no status, so the event count taken here must not
  // change.
  const auto before = events.named("capture-status").size();
  set_muted(state, true, true);
  EXPECT_TRUE(state->capture.mic_muted->load());
  EXPECT_EQ(events.named("capture-status").size(), before);
  // The interface calls these commands by name, so each must stay registered under exactly this
  // one.
  for (const char* n : {"start_capture", "stop_capture", "pause_capture", "resume_capture", "set_mic_muted", "set_loopback_muted", "get_status"})
    EXPECT_NE(tulor::testing::find_command(n), nullptr) << n;
}

// The audio commands of modules built without an audio system fail plainly (the caller's mistake;
// the composition root refuses such services outright), and a run given none is refused before it
// marks the state, so the next start is not blocked.
TEST_F(CaptureTest, NoAudioSystemIsAClearErrorThatLeavesNoTrace) {
  // Only the copy loses its audio system, so the unchanged options can prove afterwards that a
  // proper start still works.
  RunOptions none = options;
  none.audio = nullptr;
  EXPECT_THROW(testkit::run_sync(start_capture(state, std::nullopt, std::nullopt, std::nullopt, none)), std::logic_error);
  // The refusal must come before the flag is set, since nothing would clear it afterwards.
  EXPECT_FALSE(state->capture.lock()->stop_or_start_in_progress);
  EXPECT_TRUE(testkit::run_sync(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options)).running);

  // The services are complete except for the audio system, so an error from a command can be
  // traced to that one gap.
  auto no_audio = tulor::testing::complete_services({});
  no_audio.audio = nullptr;
  cmd::CommandTable table;
  capture::add_capture_commands(table, no_audio);
  capture::add_device_commands(table, no_audio);
  ask_dictation::add_ask_dictation_commands(table, no_audio);
  audio_test::add_audio_test_commands(table, no_audio);
  permissions::add_permission_commands(table, no_audio);
  for (const char* name : {"list_devices", "start_capture", "start_ask_dictation", "start_audio_level_test", "play_test_chime",
                           "prepare_macos_permissions_before_meeting", "request_macos_permissions"}) {
    const auto* c = table.find(name);
    ASSERT_NE(c, nullptr) << name;
    // This command requires a kind. Without it the argument decoding would fail first and the
    // missing audio system would never be reached.
    const Json args = std::string(name) == "start_audio_level_test" ? Json{{"kind", "mic"}} : Json::object();
    cmd::CallContext ctx{"main", app::AppState::create(), "test"};
    try {
      testkit::run_sync(std::get<cmd::AsyncBody>(c->body)(ctx, cmd::decode_args(*c, args, nullptr)));
      // Reached only when the body returned normally, which would mean that the command did not
      // notice the gap.
      ADD_FAILURE() << name << " ran without an audio system";
    } catch (const std::logic_error& e) {
      // Standard exceptions such as std::invalid_argument also derive from std::logic_error, so
      // the text is checked to be sure it is the right refusal.
      EXPECT_NE(std::string(e.what()).find("no audio system was given"), std::string::npos) << name << ": " << e.what();
    }
  }
}

TEST_F(CaptureTest, TeardownTakesEveryHandleAndCancelsAnAnswer) {
  testkit::run_sync(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options));
  // The sender goes into the state as a running answer would leave it, and the test keeps the
  // receiver to see whether it is signalled.
  auto [coach_tx, coach_rx] = make_stop();
  state->coach.lock()->answer_cancel = std::move(coach_tx);
  stop_capture_inner(state, std::string("x"));
  {
    // The inner block limits the life of the capture guard taken below: the second teardown needs
    // the same lock and would wait forever if it were still held.
    EXPECT_FALSE(state->coach.lock()->answer_cancel);
    auto g = state->capture.lock();
    EXPECT_FALSE(g->run);
    EXPECT_TRUE(g->stop_requested);
    EXPECT_EQ(g->status.error, std::optional<std::string>("x"));
  }
  // The handle was not just dropped from the state: the stop was requested, so the answer learns
  // that it must end.
  EXPECT_TRUE(coach_rx.stop_requested());
  EXPECT_TRUE(fake->wait_record("fake_mic")->wait_closed(5s));
  // A second teardown only publishes again, with its own text.
  stop_capture_inner(state, std::nullopt);
  // The text "x" from the first teardown is gone, because each teardown stores the text it was
  // given, including none.
  EXPECT_EQ(state->capture.lock()->status.error, std::nullopt);
  ASSERT_TRUE(events.wait_raw("capture-status", [](const std::vector<std::string>& r) {
    return r.back() == R"({"running":false,"paused":false,"mic_ok":false,"loopback_ok":false,"error":null,"warming_up":false})";
  }));
}

// The exit path reaches the teardown through the step the composition root fills in at start-up,
// without any capture command having run first.
TEST_F(CaptureTest, ExitPathTeardownIsTheRootsExitStep) {
  testkit::run_sync(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options));
  root::exit_steps().capture_stop(state);
  // The guard ends with the test body, before TearDown takes the same lock.
  auto g = state->capture.lock();
  EXPECT_FALSE(g->run);
  EXPECT_FALSE(g->status.running);
}

// The root reads capture's settings from the environment once; a run built with them obeys the
// switches: no echo canceller (no warm-up), no speech-to-text session.
TEST_F(CaptureTest, TheEnvironmentsSettingsReachTheRunThroughTheRootsOptions) {
  // A null value means the variable is unset. Spaces and a plus sign are accepted, so " +2500 "
  // gives 2500 ms; 20000 is limited to 10000; text that is no number, and an empty one, give the
  // default of 1500.
  struct Warmup {
    const char* value;
    std::chrono::milliseconds want;
  } warmups[] = {{nullptr, 1500ms}, {" +2500 ", 2500ms}, {"20000", 10000ms}, {"abc", 1500ms}, {"", 1500ms}};
  for (const auto& c : warmups) {
    if (c.value) ::setenv("TULOR_ASSISTANT_AEC_WARMUP_MS", c.value, 1);
    else ::unsetenv("TULOR_ASSISTANT_AEC_WARMUP_MS");
    EXPECT_EQ(root::capture_options_from_env().timings.aec_warmup, c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("TULOR_ASSISTANT_AEC_WARMUP_MS");
  // Read after the warm-up variable was removed, so these are the values of a plain environment:
  // all three switches on.
  const auto defaults = root::capture_options_from_env();
  EXPECT_TRUE(defaults.aec.enabled && defaults.transcribe && defaults.agc);

  ::setenv("TULOR_ASSISTANT_AEC", "off", 1);
  ::setenv("TULOR_ASSISTANT_STT", "0", 1);
  ::setenv("TULOR_ASSISTANT_AGC", "no", 1);
  // The environment belongs to the whole process, so the variables are removed right after the
  // read, before other tests could see them. The run below then obeys the options alone.
  auto from_env = root::capture_options_from_env();
  for (const char* name : {"TULOR_ASSISTANT_AEC", "TULOR_ASSISTANT_STT", "TULOR_ASSISTANT_AGC"}) ::unsetenv(name);
  // "off", "0" and "no" all switch a setting off.
  EXPECT_FALSE(from_env.aec.enabled || from_env.transcribe || from_env.agc);
  // Devices and sessions are replaced by the fakes, while the switches read from the environment
  // stay.
  from_env.audio = options.audio;
  from_env.loopback = options.loopback;
  from_env.start_session = options.start_session;
  auto s = testkit::run_sync(start_capture(state, std::nullopt, std::nullopt, std::nullopt, from_env));
  EXPECT_TRUE(s.running && s.loopback_ok);
  EXPECT_FALSE(s.warming_up) << "echo cancellation was switched off";
  EXPECT_EQ(testkit::run_sync(stop_capture(state)).error, std::nullopt);
  EXPECT_EQ(sessions.count(0) + sessions.count(1), 0u) << "the transcript was switched off";
}

TEST(CapSeconds, Table) {
  // Without a setting the cap is 10800 s, three hours. A given value is kept between 1 and 14400
  // s, so 0 becomes 1 and 20000 becomes 14400.
  EXPECT_EQ(cap_seconds_for(std::nullopt), 10800u);
  EXPECT_EQ(cap_seconds_for(0), 1u);
  EXPECT_EQ(cap_seconds_for(20000), 14400u);
  EXPECT_EQ(cap_text(10800), "Достигнут лимит длительности (180 мин) — захват остановлен");
  // Minutes are whole and rounded down, so 59 s reads as 0.
  EXPECT_EQ(cap_text(59), "Достигнут лимит длительности (0 мин) — захват остановлен");
}

TEST(DurationCap, PausedTimeDoesNotCountAndTheCapStopsTheRun) {
  testkit::EventRecorder events;
  auto state = app::AppState::create(events.emitter());
  // No capture is started; the cap looks only at the shared status and the pause flag, so setting
  // them is enough.
  state->capture.lock()->status.running = true;
  state->capture.paused->store(true);
  auto [cancel_tx, cancel_rx] = make_stop();
  // The cap is 1 s and is checked every 20 ms.
  auto cap = testkit::spawn(run_duration_cap(state, 1, std::move(cancel_rx), 20ms));
  // Longer than the cap itself, so if paused time counted, the run would already be stopped.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(state->capture.lock()->status.running);  // 1.5 s paused: nothing counted
  // Taken before the pause is lifted, so the measured time cannot come out too short.
  const auto resumed = std::chrono::steady_clock::now();
  state->capture.paused->store(false);
  ASSERT_TRUE(testkit::ended_cleanly(cap, 10s));
  // A full second has to be counted after the resume; 900 ms leaves room for the rounding of the
  // 20 ms steps.
  EXPECT_GE(std::chrono::steady_clock::now() - resumed, 900ms);
  auto s = state->capture.lock()->status;
  EXPECT_FALSE(s.running);
  // The text is in whole minutes, so a cap of 1 s shows 0.
  EXPECT_EQ(s.error, std::optional<std::string>("Достигнут лимит длительности (0 мин) — захват остановлен"));
}

TEST(DurationCap, EndsWithItsRunAndNeverFiresIntoLaterWork) {
  auto state = app::AppState::create();
  state->capture.lock()->status.running = true;
  auto [cancel_tx, cancel_rx] = make_stop();
  auto cap = testkit::spawn(run_duration_cap(state, 1, std::move(cancel_rx), 20ms));
  // Both sources were lost: the run ended without a teardown, its cancel sender stays in place.
  state->capture.lock()->status.running = false;
  // No cancel was sent: the cap sees that running is false and ends by itself, well before its
  // second is up.
  ASSERT_TRUE(testkit::ended_cleanly(cap, 5s));
  // A teardown takes this handle and signals it, so a handle still in place and silent shows that
  // the cap tore nothing down.
  auto [coach_tx, coach_rx] = make_stop();
  state->coach.lock()->answer_cancel = std::move(coach_tx);
  // The cap has ended (joined above): nothing of it is left to fire into the answer started now.
  EXPECT_FALSE(coach_rx.stop_requested());  // an answer started later is left alone
  EXPECT_TRUE(state->coach.lock()->answer_cancel.has_value());
  // A cancelled cap ends at once.
  state->capture.lock()->status.running = true;
  auto [c2_tx, c2_rx] = make_stop();
  auto cap2 = testkit::spawn(run_duration_cap(state, 1, std::move(c2_rx), 20ms));
  c2_tx.request_stop();
  ASSERT_TRUE(testkit::ended_cleanly(cap2, 5s));
  // Cancelling ends only the cap and leaves the capture running; a cap that had run out would have
  // set this to false.
  EXPECT_TRUE(state->capture.lock()->status.running);
}

TEST_F(CaptureTest, LostMicrophoneReachesTheUser) {
  testkit::run_sync(start_capture(state, std::nullopt, std::nullopt, std::nullopt, options));
  // Waiting for the end of the warm-up first makes the status after the failure predictable:
  // warming_up is already false.
  ASSERT_TRUE(events.wait_payload("capture-status",
                                  R"({"running":true,"paused":false,"mic_ok":true,"loopback_ok":true,"error":null,"warming_up":false})"));
  // Losing one source does not end the run. The system sound goes on, so running and loopback_ok
  // stay true while mic_ok drops and the error tells the user to restart.
  fake->wait_record("fake_mic")->fail("Entity killed");
  ASSERT_TRUE(events.wait_payload(
      "capture-status",
      R"({"running":true,"paused":false,"mic_ok":false,"loopback_ok":true,"error":"Микрофон отключился — перезапустите захват","warming_up":false})"));
}

/*
 * Checks the sound check, which streams level events from a microphone or system-sound source, and
 * the test chime, which plays a looping melody on an output. Level mapping and chime rendering are
 * called directly, while the commands run against a fake audio system whose records let a test
 * push samples, pull output or fail a stream. Both commands work on the same app state, so a
 * running meeting blocks them and a new start ends the check or chime before it. Melodies are
 * recognised by reducing samples to a sequence of note indices. The last test plays through
 * PulseAudio and listens by loopback capture.
 */
#include "audio_test/audio_test.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "ask_dictation/ask_dictation.hpp"
#include "audio/loopback_capture.hpp"
#include "capture/devices.hpp"
#include "fakes/capture_support.hpp"
#include "cmd/commands.hpp"
#include "fakes/fake_audio_system.hpp"
#include "core/log_texts.hpp"

using namespace tulor;
using namespace tulor::audio_test;
namespace pa = tulor::platform::audio;
using namespace std::chrono_literals;

namespace {

using testkit::fail_text;

// Goertzel power of `freq` over a window.
double power(const float* x, std::size_t n, double freq, double rate) {
  // The phase step per sample is w, and the recurrence needs just k = 2 cos w. For 880 Hz at 48000
  // Hz, w is about 0.1152 and k about 1.9867.
  const double w = 2 * std::numbers::pi * freq / rate, k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = x[i] + k * s1 - s2;
    // The older state must be saved before s1 is overwritten, or the recurrence loses its second
    // delay.
    s2 = s1;
    s1 = s;
  }
  // Squared magnitude at the frequency, taken from the last two states. It is not divided by n, so
  // results compare only between windows of equal length, as in note_sequence.
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// The sequence of dominant notes over 20 ms windows, repeats collapsed, silent windows skipped.
std::vector<int> note_sequence(const std::vector<float>& mono, double rate) {
  // 960 samples at 48000 Hz and 882 at 44100 Hz. A shorter remainder at the end of the input is
  // dropped.
  const std::size_t win = static_cast<std::size_t>(rate / 50);
  const double notes[5] = {523.25, 659.25, 783.99, 880.0};
  std::vector<int> seq;
  for (std::size_t off = 0; off + win <= mono.size(); off += win) {
    double e = 0;
    for (std::size_t i = 0; i < win; ++i) e += mono[off + i] * mono[off + i];
    // A sine of peak 0.12 has an RMS near 0.085, well above this limit. Without the skip, a window
    // of zeros would count as note 0, because its power 0 beats the initial -1 and later ties do
    // not replace it.
    if (std::sqrt(e / win) < 0.03) continue;
    int best = 0;
    double bp = -1;
    for (int k = 0; k < 4; ++k) {
      const double p = power(mono.data() + off, win, notes[k], rate);
      if (p > bp) bp = p, best = k;
    }
    // A note of 220 ms spans about 11 windows but adds one entry. Skipped silence does not
    // separate two equal notes.
    if (seq.empty() || seq.back() != best) seq.push_back(best);
  }
  return seq;
}

// Does `seq` contain the melody 0 1 2 3 2 1 as a contiguous run?
bool has_melody(const std::vector<int>& seq) {
  const std::vector<int> m = {0, 1, 2, 3, 2, 1};
  // Adding to i instead of subtracting from seq.size() keeps the unsigned arithmetic from wrapping
  // when the sequence has fewer than six entries.
  for (std::size_t i = 0; i + m.size() <= seq.size(); ++i)
    if (std::equal(m.begin(), m.end(), seq.begin() + i)) return true;
  return false;
}

class AudioTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<pa::FakeAudioSystem>();
    timing.loopback = {2000ms, 0ms};
    // The emitter feeds the recorder that the tests wait on. SetUp runs after the members are
    // constructed, so events is ready although it is declared below state.
    state = app::AppState::create(events.emitter());
  }
  void TearDown() override {
    stop_audio_level_test(state);
  }
  std::shared_ptr<pa::FakeAudioSystem> fake;
  Timing timing;
  app::AppStatePtr state;
  testkit::LogRecorder logs;
  testkit::EventRecorder events;
};

}  // namespace

TEST(Level, MappingAndJsonDigits) {
  EXPECT_EQ(level_of(1.0f), 1.0f);
  // 0.1 is -20 dB and 0.7407 is 40/54, which fits a decibel scale that starts at -60 dB and spans
  // 54 dB, with results held between 0 and 1.
  EXPECT_NEAR(level_of(0.1f), 0.7407f, 1e-3);
  EXPECT_NEAR(level_of(0.001f), 0.0f, 1e-6);
  EXPECT_EQ(level_of(1e-6f), 0.0f);
  EXPECT_EQ(level_of(0.0f), 0.0f);
  EXPECT_EQ(json::dump(float_json(0.0f)), "0.0");
  EXPECT_EQ(json::dump(float_json(1.0f)), "1.0");
  // The float is written with the digits that identify it as a float; widened to double it would
  // print as 0.10000000149011612.
  EXPECT_EQ(json::dump(float_json(0.1f)), "0.1");
  EXPECT_EQ(json::dump(float_json(level_of(0.1f))), "0.7407407");
  // JSON has no number for NaN or infinity, so both become null.
  EXPECT_TRUE(float_json(NAN).is_null());
  EXPECT_TRUE(float_json(INFINITY).is_null());
}

TEST(Chime, SixNotesLoopFromSilenceWithinAmplitude) {
  const std::uint32_t rate = 48000;
  ChimeRenderer r(rate, 2);
  // Six notes of 0.22 s make one loop of 1.32 s, which is 63360 frames or 126720 interleaved
  // samples.
  std::vector<float> buf(static_cast<std::size_t>(rate * 1.32) * 2);
  r.render(buf);
  std::vector<float> mono;
  float peak = 0;
  for (std::size_t i = 0; i < buf.size(); i += 2) {
    EXPECT_EQ(buf[i], buf[i + 1]);
    mono.push_back(buf[i]);
    peak = std::max(peak, std::fabs(buf[i]));
  }
  EXPECT_LE(peak, 0.12f);
  // The lower bound shows that the chime really gets near its 0.12 limit, so a nearly silent
  // render fails too.
  EXPECT_GT(peak, 0.11f);
  EXPECT_EQ(note_sequence(mono, rate), (std::vector<int>{0, 1, 2, 3, 2, 1}));
  // Every note starts from silence.
  for (int k = 0; k < 6; ++k) EXPECT_LT(std::fabs(mono[static_cast<std::size_t>(k * 0.22 * rate) + 1]), 1e-3f) << k;
  std::vector<std::int16_t> pcm(9600);
  ChimeRenderer(rate, 1).render_i16(pcm);
  // 0.12 of 32767 is 3932.04, so 3933 leaves room for rounding up.
  for (auto v : pcm) ASSERT_LE(std::abs(v), 3933);
}

TEST_F(AudioTestTest, ListDevices) {
  EXPECT_EQ(json::dump(capture::list_devices(*fake)),
            R"([{"name":"Fake Microphone","kind":"mic","is_default":true},{"name":"Системный звук","kind":"loopback","is_default":true}])");
  auto s = pa::FakeAudioSystem::standard();
  // Without a default input the microphone row disappears, and the loopback row stays.
  s.input.reset();
  fake->set_script(s);
  EXPECT_EQ(json::dump(capture::list_devices(*fake)), R"([{"name":"Системный звук","kind":"loopback","is_default":true}])");
  EXPECT_EQ(logs.count(log::texts::kListDevices), 2u);
}

TEST_F(AudioTestTest, RefusalsAndSourceFailures) {
  {
    // The guard is confined to its block so that the state is unlocked again before the commands
    // below inspect it.
    auto g = state->lock();
    g->status.running = true;
  }
  EXPECT_EQ(fail_text(start_audio_level_test(state, fake, "mic", std::nullopt, timing)), "Идёт встреча. Остановите её, чтобы проверить звук.");
  EXPECT_EQ(fail_text(play_test_chime(state, fake, std::nullopt, timing)), "Идёт встреча. Остановите её, чтобы проверить звук.");
  {
    auto g = state->lock();
    g->status.running = false;
    g->ask_dictation.phase = app::AskDictationState::Phase::Running;
  }
  EXPECT_EQ(fail_text(start_audio_level_test(state, fake, "mic", std::nullopt, timing)), "Сначала остановите диктовку вопроса.");
  {
    auto g = state->lock();
    g->ask_dictation.phase = app::AskDictationState::Phase::Idle;
  }
  EXPECT_EQ(fail_text(start_audio_level_test(state, fake, "speaker", std::nullopt, timing)), "неизвестный вид проверки: speaker");
  // The stop handle doubles as the sign of a running check, so a refused start must not leave one
  // behind.
  EXPECT_FALSE(state->lock()->level_test_stop);
  auto s = pa::FakeAudioSystem::standard();
  s.input.reset();
  s.monitor.reset();
  // Both sources are broken at once, so the two starts below show that the prefix follows the
  // requested kind and that the cause is kept behind it.
  s.monitor_error = "boom";
  fake->set_script(s);
  EXPECT_EQ(fail_text(start_audio_level_test(state, fake, "mic", std::nullopt, timing)),
            "микрофон не запустился: нет устройства ввода звука (проверьте разрешение микрофона в Настройках)");
  EXPECT_FALSE(state->lock()->level_test_stop);
  EXPECT_EQ(fail_text(start_audio_level_test(state, fake, "system", std::nullopt, timing)),
            "захват системного звука не запустился: loopback setup failed: default output device: boom");
  // A check that never started leaves nothing to stop: question dictation is not refused for it.
  EXPECT_FALSE(state->lock()->level_test_stop);
  ask_dictation::Options dictation;
  dictation.audio = fake;
  // This rules out a single refusal text. The start may still fail for another reason, since the
  // scripted system has no input.
  EXPECT_NE(fail_text(ask_dictation::start_ask_dictation(state, dictation)), "Сначала остановите проверку звука в настройках.");
}

TEST_F(AudioTestTest, MeterStreamsLevelsAndEndsWithDoneAndStopsItsSource) {
  // A short tick with limits of 30 s, so the meter ends here through the stop call and not through
  // its time limit.
  timing = Timing{20ms, 30'000ms, 30'000ms};
  testkit::run_sync(start_audio_level_test(state, fake, "system", std::nullopt, timing));
  auto rec = fake->wait_record("fake_speaker.monitor");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(events.wait_count("audio-test-level", 1));
  EXPECT_EQ(events.raw_named("audio-test-level")[0], R"({"kind":"system","level":0.0,"done":false})");
  // A full-scale block gives level 1 at the next tick.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding) {
      // Blocks arrive every 5 ms against a 20 ms tick, so full-scale samples keep coming until the
      // level 1.0 event is seen.
      rec->push(std::vector<float>(960, 1.0f));
      std::this_thread::sleep_for(5ms);
    }
  });
  // EXPECT and not ASSERT: an early return would destroy the feeder while it is still joinable,
  // which terminates the process.
  EXPECT_TRUE(events.wait_payload("audio-test-level", R"({"kind":"system","level":1.0,"done":false})"));
  feeding = false;
  feeder.join();
  stop_audio_level_test(state);
  ASSERT_TRUE(events.wait_raw("audio-test-level", [](const std::vector<std::string>& raws) {
    // The done event has to be the last one, with the level back at 0.0.
    return !raws.empty() && raws.back() == R"({"kind":"system","level":0.0,"done":true})";
  }));
  EXPECT_TRUE(rec->wait_closed(5s));
}

TEST_F(AudioTestTest, SecondCheckStopsTheFirstAndTheTimeLimitEndsIt) {
  timing = Timing{20ms, 300ms, 30'000ms};
  testkit::run_sync(start_audio_level_test(state, fake, "mic", std::nullopt, timing));
  auto first = fake->wait_record("fake_mic", 0);
  testkit::run_sync(start_audio_level_test(state, fake, "system", std::nullopt, timing));
  EXPECT_TRUE(first->wait_closed(5s));
  auto second = fake->wait_record("fake_speaker.monitor", 0);
  ASSERT_TRUE(second);
  // The first meter's own done event leaves the new check's fields alone.
  ASSERT_TRUE(events.wait_payload("audio-test-level", R"({"kind":"mic","level":0.0,"done":true})"));
  EXPECT_TRUE(state->lock()->level_test_stop_tx.has_value());
  // The time limit ends the second check by itself and stops its source.
  ASSERT_TRUE(events.wait_payload("audio-test-level", R"({"kind":"system","level":0.0,"done":true})"));
  EXPECT_TRUE(second->wait_closed(5s));
  EXPECT_FALSE(state->lock()->level_test_stop.has_value());
}

TEST_F(AudioTestTest, ChimePlaysOnTheNamedOrDefaultOutputUntilStopped) {
  auto s = pa::FakeAudioSystem::standard();
  s.outputs.push_back(pa::DeviceDesc{"usb", "USB Speaker", 44100, 1});
  fake->set_script(s);
  testkit::run_sync(play_test_chime(state, fake, std::string("USB Speaker"), timing));
  auto p = fake->wait_playback(0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->device.id, "usb");
  // Two seconds of mono output hold more than one 1.32 s loop, so the melody must appear in full.
  auto out = p->pull(44100 * 2);
  EXPECT_TRUE(has_melody(note_sequence(out, 44100)));

  // A new chime replaces the old one; an unknown name plays on the default output.
  testkit::run_sync(play_test_chime(state, fake, std::string("Nope"), timing));
  EXPECT_TRUE(p->wait_closed(5s));
  auto p2 = fake->wait_playback(1);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->device.id, "fake_speaker");
  EXPECT_EQ(logs.count(log::texts::kChimeDeviceNotFound), 1u);
  // Starting a sound check silences it.
  testkit::run_sync(start_audio_level_test(state, fake, "mic", std::nullopt, timing));
  EXPECT_TRUE(p2->wait_closed(5s));

  s.output.reset();
  s.outputs.clear();
  fake->set_script(s);
  EXPECT_EQ(fail_text(play_test_chime(state, fake, std::nullopt, timing)), "в системе нет устройств вывода звука");
  s = pa::FakeAudioSystem::standard();
  s.play_error = "connect stream: No such entity";
  fake->set_script(s);
  EXPECT_EQ(fail_text(play_test_chime(state, fake, std::nullopt, timing)), "поток вывода: connect stream: No such entity");
  s.play_error.reset();
  s.outputs_error = "sink list: Connection refused";
  fake->set_script(s);
  // A list of outputs that cannot be read is an error, unlike a name missing from a readable list,
  // which falls back to the default output.
  EXPECT_EQ(fail_text(play_test_chime(state, fake, std::string("x"), timing)), "устройства вывода недоступны: sink list: Connection refused");
}

TEST_F(AudioTestTest, ChimeEndsOnAStreamErrorAndAfterItsLimit) {
  timing = Timing{120ms, 30'000ms, 300ms};
  testkit::run_sync(play_test_chime(state, fake, std::nullopt, timing));
  auto p = fake->wait_playback(0);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->wait_closed(5s));
  // Drops the 300 ms limit, so that the second playback is still open when the failure is
  // injected.
  timing = {};
  testkit::run_sync(play_test_chime(state, fake, std::nullopt, timing));
  auto p2 = fake->wait_playback(1);
  p2->fail("Entity killed");
  EXPECT_TRUE(p2->wait_closed(5s));
  // One entry for two playbacks: reaching the time limit is not logged as a stream error.
  EXPECT_EQ(logs.count(log::texts::kChimeStreamError), 1u);
}

TEST(ChimeRig, SixNotesReachTheSpeaker) {
  TULOR_REQUIRE_PULSE_RIG();
  auto sys = pa::make_pulse_audio_system();
  auto state = app::AppState::create();
  // Capture starts before the chime, so its beginning is not lost.
  auto lc = audio::LoopbackCapture::start(sys);
  ASSERT_TRUE(lc) << lc.error().full();
  testkit::run_sync(play_test_chime(state, sys, std::nullopt));
  std::vector<float> mono;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Four seconds are about three loops, enough for one whole melody even if the capture begins
  // with silence or inside a note. The deadline ends the loop when no sound arrives.
  while (mono.size() < lc->sample_rate * 4 && std::chrono::steady_clock::now() < deadline) {
    auto b = lc->frames_rx.wait_blocking(2s);
    if (b) mono.insert(mono.end(), b->begin(), b->end());
  }
  stop_audio_level_test(state);
  lc->stop_tx.request_stop();
  EXPECT_TRUE(has_melody(note_sequence(mono, lc->sample_rate)));
}

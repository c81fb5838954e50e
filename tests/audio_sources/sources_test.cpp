// Microphone and system-sound sources on the fake audio layer.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

#include "audio/mic_capture.hpp"
#include "audio/loopback_capture.hpp"
#include "fakes/capture_support.hpp"
#include "fakes/fake_audio_system.hpp"
#include "core/log_texts.hpp"

using namespace tulor;
using namespace tulor::audio;
namespace pa = tulor::platform::audio;
using namespace std::chrono_literals;

namespace {

// Reads the names of all threads of this process from /proc, one comm file per task. The kernel
// keeps at most 15 bytes of a name there. A directory that cannot be opened gives an empty list,
// and a thread that ends between the listing and the read gives an empty string.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    // Skips "." and "..", which are not tasks.
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(f, n);
    out.push_back(n);
  }
  closedir(d);
  return out;
}

// Looks once and does not wait, so the caller must know that the thread has already set its name.
// The whole name is compared, so a long one has to be given in its cut form.
bool has_thread(const std::string& name) {
  for (auto& n : thread_names())
    if (n == name) return true;
  return false;
}

class SourcesTest : public ::testing::Test {
 protected:
  // A new fake for each test, so that a script or an opened stream does not carry over into the
  // next.
  void SetUp() override {
    fake = std::make_shared<pa::FakeAudioSystem>();
  }
  std::shared_ptr<pa::FakeAudioSystem> fake;
  testkit::LogRecorder logs;
};

}  // namespace

TEST(ThreadName, CutAt15BytesOnCharacterBoundary) {
  // 12 bytes of prefix and 3 of name make exactly 15, so nothing is cut.
  EXPECT_EQ(thread_name_15("mic-capture:Mic"), "mic-capture:Mic");
  EXPECT_EQ(thread_name_15("mic-capture:Fake Microphone"), "mic-capture:Fak");
  // "Ми" is 4 bytes: 12 + 4 > 15, so the cut falls before the second letter.
  EXPECT_EQ(thread_name_15("mic-capture:Микрофон"), "mic-capture:М");
}

TEST(MixToMono, MeanOfChannelsWholeFramesOnly) {
  // Seven samples at two channels are three frames and a lone 0.25, which is dropped: (1 + 0) / 2
  // = 0.5, (0.5 + 0.5) / 2 = 0.5, (-1 + 1) / 2 = 0.
  const std::vector<float> stereo = {1.0f, 0.0f, 0.5f, 0.5f, -1.0f, 1.0f, 0.25f};
  EXPECT_EQ(mix_to_mono(stereo, 2), (SampleBlock{0.5f, 0.5f, 0.0f}));
  EXPECT_EQ(mix_to_mono(std::vector<float>{0.1f}, 2), SampleBlock{});
  auto three = mix_to_mono(std::vector<float>{0.3f, 0.6f, 0.9f}, 3);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_FLOAT_EQ(three[0], 0.6f);
}

// The preferred name is only logged; the device that gets opened is the default input.
TEST_F(SourcesTest, MicOpensDefaultInputWhateverTheNameAndDeliversBlocks) {
  auto mc = MicCapture::start(fake, std::string("Some Other Device"));
  ASSERT_TRUE(mc) << mc.error().full();
  EXPECT_EQ(mc->device_name, "Fake Microphone");
  EXPECT_EQ(mc->sample_rate, 48000u);
  EXPECT_EQ(mc->channels, 2);
  auto rec = fake->wait_record("fake_mic");
  ASSERT_TRUE(rec);
  // The running message is awaited first because has_thread looks only once.
  ASSERT_TRUE(logs.wait_for(log::texts::kMicRunning));
  EXPECT_TRUE(has_thread("mic-capture:Fak"));
  auto enter = logs.with_message(log::texts::kMicStartEnter);
  ASSERT_EQ(enter.size(), 1u);
  EXPECT_EQ(testkit::LogRecorder::field(enter[0], "preferred_name"), "Some Other Device");

  // 480 frames of two channels, 10 ms at 48000 Hz. The microphone path keeps the channels
  // interleaved, so the block must come out unchanged.
  const std::vector<float> block(960, 0.25f);
  ASSERT_TRUE(rec->push(block));
  auto got = mc->frames_rx.wait_blocking(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, block);

  // A stop ends the thread, closes the stream and then the queue.
  ASSERT_TRUE(mc->stop_tx.request_stop());
  EXPECT_TRUE(rec->wait_closed(5s));
  // An empty result can mean a timeout as well as the end of the queue; the closed() check that
  // follows tells the two apart.
  EXPECT_FALSE(mc->frames_rx.wait_blocking(5s));
  EXPECT_TRUE(mc->frames_rx.closed());
  EXPECT_TRUE(logs.wait_for(log::texts::kMicStopped));
}

TEST_F(SourcesTest, MicStartErrors) {
  struct Case {
    const char* what;
    // Puts one fault into a fresh standard script, so that the cases do not add up.
    std::function<void(pa::FakeAudioSystem::Script&)> edit;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"no input", [](auto& s) { s.input.reset(); }, kNoInputDevice},
      {"config unreadable", [](auto& s) { s.input_error = "source info: boom"; }, "default_input_config"},
      {"zero format", [](auto& s) { s.input->rate = 0; }, "default_input_config"},
  };
  for (const auto& c : cases) {
    auto s = pa::FakeAudioSystem::standard();
    c.edit(s);
    fake->set_script(s);
    auto mc = MicCapture::start(fake, std::nullopt);
    ASSERT_FALSE(mc) << c.what;
    // The plain text for an unreadable config leaves out its cause, "source info: boom", and a
    // zero rate is reported with the same text.
    EXPECT_EQ(mc.error().plain(), c.plain) << c.what;
  }
}

TEST_F(SourcesTest, MicUnnamedDeviceAndStreamBuildFailureClosesQueue) {
  auto s = pa::FakeAudioSystem::standard();
  s.input->name = "";
  // The stream is opened apart from start(), which still succeeds here. The consumer learns of the
  // failure from the closed queue, and the log has its own message for it.
  s.record_error = "connect stream: No such entity";
  fake->set_script(s);
  auto mc = MicCapture::start(fake, std::nullopt);
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->device_name, "<unnamed input>");
  EXPECT_FALSE(mc->frames_rx.wait_blocking(5s));
  EXPECT_TRUE(mc->frames_rx.closed());
  EXPECT_TRUE(logs.wait_for(log::texts::kMicStreamBuildFailed));
}

TEST_F(SourcesTest, MicVanishingDeviceClosesQueueWithoutAStop) {
  auto mc = MicCapture::start(fake, std::nullopt);
  ASSERT_TRUE(mc);
  auto rec = fake->wait_record("fake_mic");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->push(std::vector<float>(960, 0.1f)));
  rec->fail("Entity killed");
  // The queued block still arrives, then the end: the consumer learns that the device is gone.
  EXPECT_TRUE(mc->frames_rx.wait_blocking(5s));
  EXPECT_FALSE(mc->frames_rx.wait_blocking(5s));
  EXPECT_TRUE(mc->frames_rx.closed());
  EXPECT_TRUE(rec->wait_closed(5s));
  ASSERT_EQ(logs.count(log::texts::kMicStreamError), 1u);
  EXPECT_EQ(testkit::LogRecorder::field(logs.with_message(log::texts::kMicStreamError)[0], "error"), "Entity killed");
}

TEST_F(SourcesTest, MicFullQueueDropsAndWarnsOnFirstAnd200th) {
  auto mc = MicCapture::start(fake, std::nullopt);
  ASSERT_TRUE(mc);
  auto rec = fake->wait_record("fake_mic");
  const std::vector<float> block(960, 0.0f);
  // Nobody reads the queue: the first 64 blocks fill it and the other 400 are dropped, which gives
  // warnings at drops 1, 200 and 400. The checks follow without a wait, so they rely on push
  // having handled the block when it returns.
  for (int i = 0; i < 64 + 400; ++i) rec->push(block);
  EXPECT_EQ(mc->frames_rx.size(), 64u);
  auto warns = logs.with_message(log::texts::kMicFramesDropped);
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(testkit::LogRecorder::field(warns[0], "drops"), "1");
  EXPECT_EQ(testkit::LogRecorder::field(warns[1], "drops"), "200");
  EXPECT_EQ(testkit::LogRecorder::field(warns[2], "drops"), "400");
  // Dropping the handle stops the thread just as a stop message does.
  mc = unexpected(ErrorChain("dropped"));
  EXPECT_TRUE(rec->wait_closed(5s));
}

TEST_F(SourcesTest, LoopbackMixesToMonoOnItsThreadAndAcknowledgesTeardown) {
  auto lc = LoopbackCapture::start(fake);
  ASSERT_TRUE(lc) << lc.error().full();
  EXPECT_EQ(lc->device_name, kLoopbackDeviceName);
  EXPECT_EQ(lc->sample_rate, 48000u);
  EXPECT_EQ(lc->channels, 1);
  EXPECT_TRUE(has_thread("loopback-tap"));
  auto rec = fake->wait_record("fake_speaker.monitor");
  ASSERT_TRUE(rec);
  // Two stereo frames: (0.2 + 0.4) / 2 = 0.3 and (-0.5 + 0.5) / 2 = 0.
  ASSERT_TRUE(rec->push(std::vector<float>{0.2f, 0.4f, -0.5f, 0.5f}));
  auto got = lc->frames_rx.wait_blocking(5s);
  ASSERT_TRUE(got);
  EXPECT_FLOAT_EQ((*got)[0], 0.3f);
  EXPECT_FLOAT_EQ((*got)[1], 0.0f);

  // Taken before the stop is requested, so the time measured covers the whole teardown, which must
  // last at least 150 ms.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(lc->stop_tx.request_stop());
  auto ack = lc->teardown_rx.wait_blocking(5s);
  ASSERT_TRUE(ack);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  // Checked without a wait: the acknowledgement may come only after the stream is closed.
  EXPECT_TRUE(rec->closed());
  EXPECT_FALSE(lc->frames_rx.wait_blocking(1s));
  EXPECT_TRUE(lc->frames_rx.closed());
}

// Goes through three stages of the setup: finding the monitor, checking its format and opening the
// stream. Unlike the microphone, the loopback reports a stream that fails to open from start()
// itself, and the plain text holds the cause too.
TEST_F(SourcesTest, LoopbackSetupFailuresCarryTheFullChain) {
  auto s = pa::FakeAudioSystem::standard();
  s.monitor.reset();
  s.monitor_error = "server info: Connection refused";
  fake->set_script(s);
  auto lc = LoopbackCapture::start(fake);
  ASSERT_FALSE(lc);
  EXPECT_EQ(lc.error().plain(), "loopback setup failed: default output device: server info: Connection refused");

  s = pa::FakeAudioSystem::standard();
  s.monitor->channels = 0;
  fake->set_script(s);
  lc = LoopbackCapture::start(fake);
  ASSERT_FALSE(lc);
  EXPECT_EQ(lc.error().plain(), "loopback setup failed: monitor reported zero format (rate=48000, ch=0)");

  s = pa::FakeAudioSystem::standard();
  s.record_error = "stream failed: Access denied";
  fake->set_script(s);
  lc = LoopbackCapture::start(fake);
  ASSERT_FALSE(lc);
  EXPECT_EQ(lc.error().plain(), "loopback setup failed: record stream: stream failed: Access denied");
}

TEST_F(SourcesTest, LoopbackHungServerHitsTheStartLimit) {
  auto s = pa::FakeAudioSystem::standard();
  s.record_delay = std::chrono::milliseconds(800);
  fake->set_script(s);
  // The start limit of 200 ms runs out well before the 800 ms that the fake takes to open the
  // stream.
  auto lc = LoopbackCapture::start(fake, {std::chrono::milliseconds(200), std::chrono::milliseconds(0)});
  ASSERT_FALSE(lc);
  EXPECT_EQ(lc.error().plain(), "loopback setup failed: timed out after 200 ms");
  // The late thread finds nobody waiting and tears its stream down by itself.
  auto rec = fake->wait_record("fake_speaker.monitor");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->wait_closed(5s));
}

TEST_F(SourcesTest, LoopbackQueueHolds256AndEndsOnDeviceLoss) {
  auto lc = LoopbackCapture::start(fake);
  ASSERT_TRUE(lc);
  auto rec = fake->wait_record("fake_speaker.monitor");
  // 256 of the 300 blocks fit and 44 are dropped. The loss of the device must not discard the
  // queued ones, so the loop below still counts 256.
  for (int i = 0; i < 300; ++i) rec->push(std::vector<float>(960, 0.0f));
  EXPECT_EQ(lc->frames_rx.size(), 256u);
  rec->fail("Entity killed");
  std::size_t n = 0;
  while (lc->frames_rx.wait_blocking(5s)) ++n;
  EXPECT_EQ(n, 256u);
  EXPECT_TRUE(lc->frames_rx.closed());
  // The teardown is acknowledged after a device loss too, with no stop requested.
  EXPECT_TRUE(lc->teardown_rx.wait_blocking(5s));
}

// A new default output (a headset plugged in) mid-meeting: recording moves to its monitor in the
// first monitor's format, without ending the stream; a change that keeps the default opens nothing.
TEST_F(SourcesTest, LoopbackFollowsTheDefaultOutput) {
  auto lc = LoopbackCapture::start(fake);
  ASSERT_TRUE(lc);
  auto speaker = fake->wait_record("fake_speaker.monitor");
  ASSERT_TRUE(speaker);
  EXPECT_TRUE(speaker->push(std::vector<float>(960, 0.25f)));
  auto first = lc->frames_rx.wait_blocking(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 480u);

  fake->notify_server_change();  // e.g. the default input changed: nothing to follow
  // That nothing happens cannot be waited for, so a wrongly opened second stream gets 200 ms to
  // show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake->records_opened("fake_speaker.monitor"), 1u);
  EXPECT_FALSE(speaker->closed());

  auto script = fake->script();
  script.output = pa::DeviceDesc{"headset", "Headset", 44100, 1};
  script.monitor = pa::DeviceDesc{"headset.monitor", "Monitor of Headset", 44100, 1};
  // The script must be in place before the notification, which is what makes the capture look at
  // the default output again.
  fake->set_script(script);
  fake->notify_server_change();
  auto headset = fake->wait_record("headset.monitor", 0, 5s);
  ASSERT_TRUE(headset);
  EXPECT_EQ(headset->device.rate, 48000u);  // the server converts to the format the pipeline runs at
  EXPECT_EQ(headset->device.channels, 2u);
  EXPECT_TRUE(speaker->wait_closed(5s));
  EXPECT_TRUE(headset->push(std::vector<float>(960, 0.5f)));
  // The only speaker block was taken out above, so the next one in the queue must come from the
  // headset.
  auto moved = lc->frames_rx.wait_blocking(5s);
  ASSERT_TRUE(moved);
  EXPECT_FLOAT_EQ((*moved)[0], 0.5f);
  EXPECT_FALSE(lc->frames_rx.closed());

  // The headset vanishes and the server names no other output: the system sound ends as before.
  script.monitor.reset();
  // Set before the failure, so that a lookup after the loss already finds no monitor.
  fake->set_script(script);
  headset->fail("Entity killed");
  while (lc->frames_rx.wait_blocking(5s)) {
  }
  EXPECT_TRUE(lc->frames_rx.closed());
  EXPECT_TRUE(lc->teardown_rx.wait_blocking(5s));
  // The watch for server changes must be gone by the time the teardown is acknowledged.
  EXPECT_EQ(fake->watches_open(), 0u);
}

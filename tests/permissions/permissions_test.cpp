/*
 * Checks how the permission status is worked out from two inputs: what the sound system offers and
 * the result of the last capture test, kept in a marker file. A capture test records briefly from
 * the output's monitor and writes true or false to the marker; reading the status uses both inputs
 * but does not record. The fixture gives each test its own config directory and a scripted sound
 * system, so a test sets the script or the marker first, runs the call, and then looks at the
 * result, the file and the log. The last two tests use a real sound server instead.
 */
#include "fakes/app_services.hpp"
#include "permissions/permissions.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "audio/loopback_capture.hpp"
#include "core/files.hpp"
#include "fakes/capture_support.hpp"
#include "cmd/commands.hpp"
#include "fakes/fake_audio_system.hpp"
#include "core/log_texts.hpp"

using namespace tulor;
using namespace tulor::permissions;
namespace fs = std::filesystem;
namespace pa = tulor::platform::audio;
using namespace std::chrono_literals;

namespace {
// Holds what the tests share: a private config root, the marker path below it, the scripted sound
// system and a recorder of log messages.
class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart, and the directory is cleared
    // first in case an earlier process with the same id left one.
    root = fs::temp_directory_path() / ("perm-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    // Must match the path that the code under test builds from XDG_CONFIG_HOME, or the tests would
    // write one file and the code read another.
    marker = root / "com.tulorvane.tulor-assistant" / "macos_permissions.json";
    fake = std::make_shared<pa::FakeAudioSystem>();
  }
  void TearDown() override {
    fs::remove_all(root);
  }
  // Creates the directory again because the status test deletes it between rows; truncation leaves
  // nothing of a longer earlier text.
  void put(const std::string& t) {
    fs::create_directories(marker.parent_path());
    std::ofstream(marker, std::ios::binary | std::ios::trunc) << t;
  }
  fs::path root, marker;
  std::shared_ptr<pa::FakeAudioSystem> fake;
  testkit::LogRecorder logs;
};
}  // namespace

TEST_F(PermissionsTest, MarkerReadingTable) {
  struct Case {
    const char* text;
    bool prepared;
    bool warns;
  };
  // Text that does not parse reads as false with one warning. A repeated key, a string in place of
  // a boolean, trailing text and an empty file count as such; an unknown key does not, nor does a
  // missing one, which reads as false quietly. A one-element array is taken as the value by
  // position.
  const Case cases[] = {
      {R"({"system_audio_prepared": true, "extra": 1})", true, false},
      {" { \"system_audio_prepared\" : false }\n ", false, false},
      {"{}", false, false},
      {"[true]", true, false},
      {R"({"system_audio_prepared": true, "system_audio_prepared": true})", false, true},
      {R"({"system_audio_prepared": "true"})", false, true},
      {R"({"system_audio_prepared": true} x)", false, true},
      {"[true, false]", false, true},
      {"", false, true},
  };
  for (const auto& c : cases) {
    put(c.text);
    // The recorder keeps messages from earlier rows, so each row counts only what it adds.
    const auto before = logs.count(log::texts::kPermissionsMarkerParseFailed);
    EXPECT_EQ(read_system_audio_marker(), c.prepared) << c.text;
    EXPECT_EQ(logs.count(log::texts::kPermissionsMarkerParseFailed) - before, c.warns ? 1u : 0u) << c.text;
  }
}

// No consent exists on Linux: the status says what the sound server has, so a working desktop is
// ready at first launch; only a missing monitor or a failed capture test on record holds it back.
TEST_F(PermissionsTest, StatusFollowsTheSoundServer) {
  struct Case {
    const char* name;
    bool monitor;
    const char* marker;  // nullptr: no marker file
    const char* system_audio;
  };
  const Case cases[] = {
      {"first launch on a working desktop", true, nullptr, "authorized"},
      {"last test passed", true, "{\n  \"system_audio_prepared\": true\n}", "authorized"},
      {"damaged marker is no evidence", true, "{", "authorized"},
      {"last test failed", true, "{\n  \"system_audio_prepared\": false\n}", "unavailable"},
      {"no default output", false, nullptr, "unavailable"},
      {"no default output after a passed test", false, "{\n  \"system_audio_prepared\": true\n}", "unavailable"},
  };
  for (const auto& c : cases) {
    // Removes the marker of the previous row, so that a row with nullptr really runs without a
    // file.
    fs::remove_all(marker.parent_path());
    if (c.marker) put(c.marker);
    auto script = pa::FakeAudioSystem::standard();
    if (!c.monitor) script.monitor.reset();
    fake->set_script(script);
    const auto s = compute_permission_status(*fake);
    EXPECT_EQ(s.system_audio, c.system_audio) << c.name;
    EXPECT_EQ(s.ready, std::string(c.system_audio) == "authorized") << c.name;
    EXPECT_EQ(s.microphone, "authorized") << c.name;
    EXPECT_TRUE(s.screen_recording) << c.name;
    // Recording is counted on the fake because a status that opened a stream would give the same
    // answers and go unnoticed.
    EXPECT_EQ(fake->records_opened("fake_speaker.monitor"), 0u) << c.name << ": reading must not record";
  }
  fs::remove_all(marker.parent_path());
  fake->set_script(pa::FakeAudioSystem::standard());
  EXPECT_EQ(json::dump(compute_permission_status(*fake).to_json()),
            R"({"microphone":"authorized","system_audio":"authorized","screen_recording":true,"ready":true})");
  EXPECT_EQ(logs.count(log::texts::kPermissionsMarkerReadFailed), 0u);
  EXPECT_NE(tulor::testing::find_command("macos_permission_status"), nullptr);
}

TEST_F(PermissionsTest, ProbeStartsAndStopsTheMonitorCaptureAndWritesTheMarker) {
  // No marker exists yet, so the file checked below can only come from this call.
  auto s = testkit::run_sync(prepare_before_meeting(fake));
  EXPECT_EQ(json::dump(s.to_json()), R"({"microphone":"authorized","system_audio":"authorized","screen_recording":true,"ready":true})");
  EXPECT_EQ(files::read_file(marker), std::optional<std::string>("{\n  \"system_audio_prepared\": true\n}"));
  auto rec = fake->wait_record("fake_speaker.monitor");
  ASSERT_TRUE(rec);
  // The stream is closed by the time the call returns, so the test does not hold the monitor open
  // when the meeting starts.
  EXPECT_TRUE(rec->closed());

  // Asking to check again always tests the capture, even over an earlier success...
  testkit::run_sync(request_permissions(fake));
  // The count includes the first capture, so 2 means that the true marker did not spare the second
  // one.
  EXPECT_EQ(fake->records_opened("fake_speaker.monitor"), 2u);
  // ...and so does the preparation before a meeting; a failure rewrites the marker to false.
  auto script = pa::FakeAudioSystem::standard();
  // The monitor stays in the script and only recording fails, so the status below can turn
  // unavailable only through the test result.
  script.record_error = "stream failed: Access denied";
  fake->set_script(script);
  s = testkit::run_sync(prepare_before_meeting(fake));
  EXPECT_EQ(s.system_audio, "unavailable");
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(files::read_file(marker), std::optional<std::string>("{\n  \"system_audio_prepared\": false\n}"));
  auto warns = logs.with_message(log::texts::kPermissionsPreparationFailed);
  ASSERT_EQ(warns.size(), 1u);
  // Each layer puts its own step in front of the error, and the scripted text stays whole at the
  // end.
  EXPECT_EQ(testkit::LogRecorder::field(warns[0], "error"), "loopback setup failed: record stream: stream failed: Access denied");
  // The failure stands although the monitor is still there, until a test succeeds again.
  EXPECT_EQ(compute_permission_status(*fake).system_audio, "unavailable");
  fake->set_script(pa::FakeAudioSystem::standard());
  // A passing test replaces the false marker, and the next status read sees it.
  EXPECT_TRUE(testkit::run_sync(request_permissions(fake)).ready);
  EXPECT_EQ(compute_permission_status(*fake).system_audio, "authorized");
}

TEST_F(PermissionsTest, ProbeTeardownTimeLimit) {
  auto r = system_audio_probe(fake, 50ms, {std::chrono::milliseconds(2000), std::chrono::milliseconds(400)});
  // A teardown that outlasts its limit gives an error value with its own text, so the caller can
  // tell it from a capture that failed to start.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "system audio probe teardown timed out");
}

TEST_F(PermissionsTest, UnwritableMarkerKeepsTheResult) {
  // The marker path is a directory: the rename fails, the result stands, the old state stays.
  fs::create_directories(marker);
  auto sa = testkit::run_sync(prepare_system_audio(fake, true));
  EXPECT_EQ(sa, "authorized");
  EXPECT_EQ(logs.count(log::texts::kPermissionsMarkerSaveFailed), 1u);
  // A failed save has to clear away the temporary file it wrote before the rename.
  EXPECT_FALSE(fs::exists(marker.string() + ".tmp") || fs::exists(root / "com.tulorvane.tulor-assistant" / "macos_permissions.json.tmp"));
}

TEST(PermissionsRig, ProbeAgainstTheRealServer) {
  TULOR_REQUIRE_PULSE_RIG();
  auto r = system_audio_probe(pa::make_pulse_audio_system());
  // The streamed operand is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(r) << r.error();
}

// A sound server with a default output is ready before any capture test has run.
TEST_F(PermissionsTest, RealServerIsReadyAtFirstLaunch) {
  TULOR_REQUIRE_PULSE_RIG();
  auto sys = pa::make_pulse_audio_system();
  EXPECT_TRUE(compute_permission_status(*sys).ready);
  // Reading the status must not create the marker, or a first launch would look like one with a
  // test on record.
  EXPECT_FALSE(fs::exists(marker));
}

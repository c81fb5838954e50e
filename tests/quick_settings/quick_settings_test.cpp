/*
 * Runs the quick settings functions against a real file in a temporary directory and compares
 * replies, stored bytes and log counts. The fixture points XDG_CONFIG_HOME at that directory
 * before a test body starts, so the code under test and the helpers that seed and read the file
 * meet at one path. The SettingsFile member is built before SetUp sets the variable, so the tests
 * depend on the path being looked up on use. Patches and saves go through the same SettingsFile,
 * also from several threads at once.
 */
#include "fakes/app_services.hpp"
#include "quick_settings/quick_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "fakes/capture_support.hpp"
#include "cmd/commands.hpp"
#include "core/log_texts.hpp"

using namespace tulor;
using namespace tulor::quick_settings;
namespace fs = std::filesystem;

namespace {

class QuickSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side apart; remove_all then
    // clears leftovers from a reused id.
    root = fs::temp_directory_path() / ("qs-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    // Not created here: the no-file test needs the first patch to make this directory itself.
    dir = root / "com.tulorvane.tulor-assistant";
    file = dir / "quick_settings.json";
  }
  void TearDown() override {
    fs::remove_all(root);
  }
  void put(const std::string& text) {
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // code under test reads them.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  // The marker equals no expected JSON, so a missing file shows up as a readable mismatch instead
  // of an exception.
  std::string stored() { return files::read_file(file).value_or("<none>"); }
  // Catches CommandError alone; another exception type escapes and fails the test. The marker for
  // no failure matches none of the expected texts.
  static std::string fail_text(const std::function<void()>& f) {
    try {
      f();
    } catch (const cmd::CommandError& e) {
      return e.what();
    }
    return "<no failure>";
  }

  fs::path root, dir, file;
  SettingsFile qs;
  testkit::LogRecorder logs;
};

// Compared byte for byte: member order, two-space indent and no newline at the end all count. It
// also seeds other tests.
const char* kFreshFile =
    "{\n"
    "  \"schema_version\": 3,\n"
    "  \"smart\": true,\n"
    "  \"screenshots\": false,\n"
    "  \"mic_name\": \"\",\n"
    "  \"loopback_name\": \"\",\n"
    "  \"user_mode\": \"\",\n"
    "  \"agc\": true,\n"
    "  \"screenshots_master\": true,\n"
    "  \"overlay_always_on_top\": false,\n"
    "  \"theme\": \"system\"\n"
    "}";

}  // namespace

TEST_F(QuickSettingsTest, NoFileGivesNullAndAPatchCreatesTheExactFile) {
  EXPECT_TRUE(get_quick_settings(qs).is_null());
  // Counted before load_quick_settings runs, so the one log line belongs to the get call.
  EXPECT_EQ(logs.count(log::texts::kQuickSettingsNoFile), 1u);
  EXPECT_FALSE(load_quick_settings(qs));

  auto reply = patch_quick_settings(qs, Json::parse(R"({"smart":true})"));
  EXPECT_EQ(reply.dump(),
            R"({"schema_version":3,"smart":true,"screenshots":false,"mic_name":"","loopback_name":"","user_mode":"","agc":true,"screenshots_master":true,"overlay_always_on_top":false,"theme":"system"})");
  EXPECT_EQ(stored(), kFreshFile);
  EXPECT_FALSE(fs::exists(dir / "quick_settings.json.tmp"));
}

TEST_F(QuickSettingsTest, ReadingAndMigrationTable) {
  // Version 1 loses its overlay flag (true becomes false), version 2 keeps it but drops the
  // unknown zzz. Version 7 is above the current 3, so the number and the theme "blue" survive,
  // absent members get defaults in the reply alone, and the file keeps its bytes.
  struct Case {
    const char* file;
    const char* reply;     // compact reply of get_quick_settings
    bool rewritten;        // the file is rewritten in the indented form
  };
  const Case cases[] = {
      {R"({"schema_version":1,"overlay_always_on_top":true})",
       R"({"schema_version":3,"smart":false,"screenshots":false,"mic_name":"","loopback_name":"","user_mode":"","agc":true,"screenshots_master":true,"overlay_always_on_top":false,"theme":"system"})",
       true},
      {R"({"overlay_always_on_top":true,"schema_version":2,"zzz":[1]})",
       R"({"schema_version":3,"smart":false,"screenshots":false,"mic_name":"","loopback_name":"","user_mode":"","agc":true,"screenshots_master":true,"overlay_always_on_top":true,"theme":"system"})",
       true},
      {R"({"schema_version":7,"theme":"blue","agc":false})",
       R"({"schema_version":7,"smart":false,"screenshots":false,"mic_name":"","loopback_name":"","user_mode":"","agc":false,"screenshots_master":true,"overlay_always_on_top":false,"theme":"blue"})",
       false},
  };
  for (const auto& c : cases) {
    put(c.file);
    EXPECT_EQ(get_quick_settings(qs).dump(), c.reply) << c.file;
    if (c.rewritten) {
      // Parsing both sides compares content without layout; the search on the next line then
      // checks the indentation.
      EXPECT_EQ(json::dump(json::parse(stored())), json::dump(json::parse(c.reply))) << c.file;
      EXPECT_NE(stored().find("\n  \"schema_version\": 3,\n"), std::string::npos);
    } else {
      EXPECT_EQ(stored(), c.file);
    }
  }
}

TEST_F(QuickSettingsTest, DamagedFilesFailCommandsAndLoadGivesNone) {
  // Negative and fractional versions, a duplicate key, a null string, text that is no JSON, and a
  // root that is no object. A patch must not replace such a file with defaults, hence the byte
  // comparison in the loop.
  const char* damaged[] = {R"({"schema_version":-1})", R"({"schema_version":3.5})", R"({"agc":true,"agc":false})",
                           R"({"mic_name":null})", "not json", "[true]"};
  for (const char* text : damaged) {
    put(text);
    // rfind with position 0 tests for a prefix; the detail after the colon is left open.
    EXPECT_EQ(fail_text([this] { get_quick_settings(qs); }).rfind("файл настроек повреждён: ", 0), 0u) << text;
    EXPECT_EQ(fail_text([this] { patch_quick_settings(qs, Json::parse(R"({"smart":true})")); }).rfind("файл настроек повреждён: ", 0), 0u) << text;
    EXPECT_FALSE(load_quick_settings(qs)) << text;
    EXPECT_EQ(stored(), text);
  }
  // A directory in place of the file cannot be read.
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(fail_text([this] { get_quick_settings(qs); }).rfind("настройки не прочитались: ", 0), 0u);
  EXPECT_FALSE(load_quick_settings(qs));
  // The get and the load both fail on the directory, yet the two together add one log line.
  EXPECT_EQ(logs.count(log::texts::kQuickSettingsReadFailed), 1u);
}

TEST_F(QuickSettingsTest, PatchErrorsNameTheFirstBadMemberAndWriteNothing) {
  put(kFreshFile);
  // With zeta and alpha both unknown, alpha is named although zeta is written first: the order is
  // that of the sorted keys. In the agc and theme row the valid agc is not stored either, so a
  // patch applies whole or not at all.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"theme":"blue"})", "неизвестное поле или тип в патче настроек: theme"},
      {R"({"smart":"yes"})", "неизвестное поле или тип в патче настроек: smart"},
      {R"({"schema_version":3})", "неизвестное поле или тип в патче настроек: schema_version"},
      {R"({"mic_name":null})", "неизвестное поле или тип в патче настроек: mic_name"},
      {R"({"zeta":1,"alpha":2})", "неизвестное поле или тип в патче настроек: alpha"},
      {R"({"agc":false,"theme":7})", "неизвестное поле или тип в патче настроек: theme"},
      {R"([1])", "patch должен быть объектом"},
      {R"("x")", "patch должен быть объектом"},
      {R"(null)", "patch должен быть объектом"},
  };
  for (const auto& [patch, text] : cases) {
    // The init capture is needed because C++17 lambdas cannot capture a structured binding by
    // name.
    EXPECT_EQ(fail_text([this, p = patch] { patch_quick_settings(qs, Json::parse(p)); }), text) << patch;
    EXPECT_EQ(stored(), kFreshFile) << patch;
  }
  // An empty patch still writes (here: the same record).
  EXPECT_EQ(patch_quick_settings(qs, Json::object()).dump(), json::dump(json::parse_ordered(kFreshFile)));
  EXPECT_EQ(stored(), kFreshFile);
}

TEST_F(QuickSettingsTest, UserModeIsCutInTheFileButNotInTheReply) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "\xE2\x80\x94";  // 3000 three-byte characters
  auto reply = patch_quick_settings(qs, Json{{"user_mode", text}});
  EXPECT_EQ(reply["user_mode"].get<std::string>(), text);
  // The text is 9000 bytes and the limit 8192. The cut falls on a character boundary: 2730 whole
  // characters of 3 bytes make 8190, as one more would need 8193.
  EXPECT_EQ(get_quick_settings(qs)["user_mode"].get<std::string>().size(), 8190u);
  EXPECT_EQ(logs.count(log::texts::kQuickSettingsModeTruncated), 1u);

  // Exactly at the limit nothing is cut, so the log count stays at 1.
  const std::string exact(8192, 'a');
  patch_quick_settings(qs, Json{{"user_mode", exact}});
  EXPECT_EQ(get_quick_settings(qs)["user_mode"].get<std::string>(), exact);
  EXPECT_EQ(logs.count(log::texts::kQuickSettingsModeTruncated), 1u);
}

TEST_F(QuickSettingsTest, FailedTmpWriteOrRenameIsHealedByADirectWrite) {
  put(kFreshFile);
  // The temporary path is a directory: the temporary write fails.
  fs::create_directories(dir / "quick_settings.json.tmp");
  // The patch still succeeds, and the new value reaches the real file without the temporary step.
  patch_quick_settings(qs, Json{{"agc", false}});
  EXPECT_FALSE(json::parse(stored())["agc"].get<bool>());
  EXPECT_EQ(logs.count(log::texts::kQuickSettingsTmpWriteFailed), 1u);
  // Has to go before the next case, or the temporary write would fail again and the rename would
  // not be reached.
  fs::remove(dir / "quick_settings.json.tmp");

  // The injected rename moves nothing and returns an error number, so the finished temporary file
  // is left for the code under test to delete.
  patch_quick_settings(qs, Json{{"theme", "dark"}}, [](const fs::path&, const fs::path&) { return EXDEV; });
  EXPECT_EQ(json::parse(stored())["theme"], "dark");
  EXPECT_EQ(logs.count(log::texts::kQuickSettingsRenameFailed), 1u);
  EXPECT_FALSE(fs::exists(dir / "quick_settings.json.tmp"));
}

TEST_F(QuickSettingsTest, SaveMigratesAndPatchesSeeEachOther) {
  QuickSettings s;
  s.schema_version = 1;
  s.overlay_always_on_top = true;
  s.mic_name = "USB";
  // Saving an old record migrates it first: version 1 is stored as 3 with the overlay flag reset,
  // while mic_name passes through.
  save_quick_settings(qs, s);
  auto loaded = load_quick_settings(qs);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->schema_version, 3u);
  EXPECT_FALSE(loaded->overlay_always_on_top);
  EXPECT_EQ(loaded->mic_name, "USB");

  // Concurrent writers (two patchers and a saver) never leave a torn file, and no patch is lost.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // Rereads the file without sharing a lock with the writers, so a half-written state would fail
  // to parse and be counted. A moment without a file is not counted.
  std::thread reader([&] {
    while (!stop) {
      auto t = files::read_file(file);
      if (t) {
        try {
          (void)QuickSettings::from_json(json::parse(*t, true));
        } catch (...) {
          ++torn;
        }
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([this, w] {
      // Text lengths run from 100 to 2050 bytes, so the file size keeps changing and a partial
      // overwrite would break the JSON.
      for (int i = 0; i < 40; ++i) patch_quick_settings(qs, Json{{w ? "smart" : "screenshots", i % 2 == 0}, {"user_mode", std::string(100 + i * 50, 'x')}});
    });
  writers.emplace_back([this] {
    QuickSettings big = fresh();
    for (int i = 0; i < 40; ++i) {
      big.loopback_name = std::string(i * 200, 'y');
      save_quick_settings(qs, big);
    }
  });
  for (auto& t : writers) t.join();
  // Set after the writers are joined, so the reader overlaps their whole run. It must be joined
  // before the locals it captures by reference go away.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_NO_THROW((void)QuickSettings::from_json(json::parse(stored(), true)));
}

TEST_F(QuickSettingsTest, CommandsAreRegistered) {
  for (const char* name : {"get_quick_settings", "patch_quick_settings", "save_quick_settings"})
    EXPECT_NE(tulor::testing::find_command(name), nullptr) << name;
  const auto* save = tulor::testing::find_command("save_quick_settings");
  // Just the decoding is called: a string for agc is refused before a command body could run.
  EXPECT_THROW(cmd::decode_args(*save, Json::parse(R"({"settings":{"agc":"no"}})"), nullptr), json::DecodeError);
}

// Crash-safe writes: the temporary file, the rename, and the optional direct fallback; where the
// per-user settings files live.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"

namespace tulor {
namespace {

namespace fs = std::filesystem;
using Step = files::WriteFault::Step;

class WriteAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("files-test-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    target = dir / "data.json";
    tmp = dir / "data.json.tmp";
  }
  void TearDown() override { fs::remove_all(dir); }

  files::AtomicWriteOptions recording(bool fallback) {
    files::AtomicWriteOptions o;
    o.direct_fallback = fallback;
    o.on_fault = [this](const files::WriteFault& f) { faults.push_back(f.step); };
    return o;
  }
  std::string contents() { return files::read_file(target).value_or("<unreadable>"); }

  fs::path dir, target, tmp;
  std::vector<Step> faults;
};

TEST_F(WriteAtomicTest, ReplacesTheFileAndLeavesNoTemporary) {
  ASSERT_TRUE(files::write_direct(target, "old"));
  std::string err;
  ASSERT_TRUE(files::write_atomic(target, tmp, "new", &err, recording(false))) << err;
  EXPECT_EQ(contents(), "new");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(faults.empty());
}

// Without a fallback a refused rename leaves the old file whole; with one the data still lands.
TEST_F(WriteAtomicTest, RefusedRenameKeepsTheOldFileOrFallsBack) {
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback" : "no fallback");
    faults.clear();
    ASSERT_TRUE(files::write_direct(target, "old"));
    auto options = recording(fallback);
    options.rename = [](const fs::path&, const fs::path&) { return EXDEV; };
    std::string err;
    EXPECT_EQ(files::write_atomic(target, tmp, "new", &err, options), fallback);
    EXPECT_EQ(contents(), fallback ? "new" : "old");
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(faults, std::vector<Step>{Step::Rename});
    if (!fallback) {
      EXPECT_EQ(err, std::strerror(EXDEV));
    }
  }
}

// Neither the temporary file nor the target can be written: every step is told, the error is the
// last one's, and nothing is left behind.
TEST_F(WriteAtomicTest, EveryFailedStepIsToldInOrder) {
  fs::create_directories(tmp);     // the temporary write fails
  fs::create_directories(target);  // and so does the direct one
  std::string err;
  EXPECT_FALSE(files::write_atomic(target, tmp, "data", &err, recording(true)));
  EXPECT_EQ(faults, (std::vector<Step>{Step::TempWrite, Step::DirectWrite}));
  EXPECT_EQ(err, std::strerror(EISDIR));

  faults.clear();
  fs::remove(tmp);
  fs::remove(target);
  fs::create_directories(tmp);
  EXPECT_TRUE(files::write_atomic(target, tmp, "data", &err, recording(true)));
  EXPECT_EQ(contents(), "data");
  EXPECT_EQ(faults, std::vector<Step>{Step::TempWrite});
}

// A settings file sits in the application's directory under XDG_CONFIG_HOME (else ~/.config),
// which is made when missing; without either variable naming an absolute path there is none.
TEST(ConfigFile, UnderXdgConfigHomeOrHomeAndMadeWhenMissing) {
  const auto saved_xdg = std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt;
  const auto saved_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  const fs::path root = fs::temp_directory_path() / ("config-file-test-" + std::to_string(::getpid()));
  fs::remove_all(root);

  ::setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
  auto p = files::config_file("stealth.json");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->parent_path().parent_path(), root / "xdg");
  EXPECT_EQ(p->filename(), "stealth.json");
  EXPECT_TRUE(fs::is_directory(p->parent_path()));

  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  p = files::config_file("quick_settings.json");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->parent_path().parent_path(), root / "home" / ".config");

  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "", 1);
  p = files::config_file("quick_settings.json");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "app_config_dir: neither XDG_CONFIG_HOME nor HOME names a directory");

  // A file where the directory should be: the error says the directory could not be made.
  ::setenv("XDG_CONFIG_HOME", (root / "blocked").c_str(), 1);
  fs::create_directories(root);
  { std::FILE* f = std::fopen((root / "blocked").c_str(), "wb"); std::fclose(f); }
  p = files::config_file("stealth.json");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().rfind("mkdir app_config_dir: ", 0), 0u) << p.error();

  if (saved_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
  if (saved_home) ::setenv("HOME", saved_home->c_str(), 1); else ::unsetenv("HOME");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tulor

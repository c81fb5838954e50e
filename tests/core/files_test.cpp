// Crash-safe writes: the temporary file, the rename, and the optional direct fallback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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

}  // namespace
}  // namespace tulor

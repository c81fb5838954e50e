// The voice-activity model is found from the program's own location, whatever the working
// directory: in the build tree (the build copies it there) and in an installed prefix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "audio/model_path.hpp"
#include "log_capture.hpp"
#include "core/log_texts.hpp"

namespace tulor::testaudio {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("tulor-vad-path-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// Runs with the working directory elsewhere, as a launcher or autostart would start the program.
struct ScopedCwd {
  fs::path old = fs::current_path();
  explicit ScopedCwd(const fs::path& p) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old); }
};

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "model";
}

TEST(VadModelPath, TheBuildPutsTheModelWhereItsProgramsFindIt) {
  TempDir elsewhere;
  ScopedCwd cwd(elsewhere.path);
  auto found = audio::VadModelFinder().find();
  ASSERT_TRUE(found) << "the build did not put the model next to its programs";
  EXPECT_TRUE(fs::equivalent(*found, fs::path(TULOR_BINARY_DIR) / "share/tulor-assistant/silero_vad.onnx"));
  EXPECT_EQ(fs::file_size(*found), fs::file_size(fs::path(TULOR_SOURCE_DIR) / "resources/silero_vad.onnx"));
}

TEST(VadModelPath, BuildTreeAndInstalledPrefixMissingLoggedOnce) {
  TempDir t;
  ScopedCwd cwd(t.path);
  touch(t.path / "resources/silero_vad.onnx");  // the working directory's copy never counts
  audio::VadModelFinder finder;
  struct Case {
    const char* exe;
    const char* model;  // nullptr: none
  };
  const Case cases[] = {
      {"build/tulor-assistant", "build/share/tulor-assistant/silero_vad.onnx"},
      {"usr/bin/tulor-assistant", "usr/share/tulor-assistant/silero_vad.onnx"},
  };
  for (const auto& c : cases) {
    touch(t.path / c.model);
    auto found = finder.find(t.path / c.exe);
    ASSERT_TRUE(found) << c.exe;
    EXPECT_EQ(*found, t.path / c.model);
  }

  LogCapture logs;
  EXPECT_EQ(finder.find(t.path / "opt/bin/tulor-assistant"), std::nullopt);
  EXPECT_EQ(finder.find(t.path / "tulor-assistant"), std::nullopt);
  auto errors = logs.with_message(log::texts::kVadModelNotInstalled);
  ASSERT_EQ(errors.size(), 1u) << "a missing model is reported once";
  // Another finder (another program) reports it again.
  EXPECT_EQ(audio::VadModelFinder().find(t.path / "tulor-assistant"), std::nullopt);
  EXPECT_EQ(logs.with_message(log::texts::kVadModelNotInstalled).size(), 2u);
  EXPECT_EQ(errors[0].level, log::Level::Error);
  const auto* searched = LogCapture::value(errors[0], "searched");
  ASSERT_TRUE(searched);
  EXPECT_NE(std::get<std::string>(*searched).find("opt/bin/share/tulor-assistant/silero_vad.onnx"), std::string::npos);
}

}  // namespace
}  // namespace tulor::testaudio

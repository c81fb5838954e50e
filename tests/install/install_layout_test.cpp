// An install into a prefix lays the program out so that it finds its data from its own location:
// the voice-activity model, the icons, the desktop entry, and the ONNX Runtime library it loads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "audio/model_path.hpp"
#include "core/install_layout.hpp"
#include "platform/shell/icons.hpp"

namespace tulor::testing {
namespace {

namespace fs = std::filesystem;

std::string run_capture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    if (status) *status = st;
  }
  return out;
}

TEST(InstallLayout, InstalledProgramFindsItsModelIconsAndLibraries) {
  const fs::path prefix = fs::temp_directory_path() / ("tulor-install-" + std::to_string(::getpid()));
  fs::remove_all(prefix);
  int status = -1;
  const std::string out =
      run_capture("cmake --install '" + std::string(TULOR_BINARY_DIR) + "' --prefix '" + prefix.string() + "'", &status);
  ASSERT_EQ(status, 0) << out;

  const fs::path exe = prefix / "bin/tulor-assistant";
  ASSERT_TRUE(fs::is_regular_file(exe)) << out;
  auto model = audio::VadModelFinder().find(exe);
  ASSERT_TRUE(model) << out;
  EXPECT_EQ(*model, prefix / "share/tulor-assistant/silero_vad.onnx");
  EXPECT_EQ(shell::icons::icon_dir_in(install_layout::data_dirs_for(exe)), prefix / "share/icons");
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/256x256/apps/tulor-assistant.png"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/tulor-assistant.svg"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/applications/tulor-assistant.desktop"));

  // The runtime library is found inside the prefix, not in the build tree.
  const std::string libs = run_capture("ldd '" + exe.string() + "'");
  const auto at = libs.find("libonnxruntime.so.1 => ");
  ASSERT_NE(at, std::string::npos) << libs;
  const std::string resolved = libs.substr(at, libs.find('\n', at) - at);
  EXPECT_NE(resolved.find(prefix.string()), std::string::npos) << resolved;
  fs::remove_all(prefix);
}

}  // namespace
}  // namespace tulor::testing

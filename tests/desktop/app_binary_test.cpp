// Starts the real application binary on the test display: both windows exist with their configured
// sizes, both pages load and complete a bridge round trip, Ctrl+Enter brings home back, a second
// launch hands over to the first, and SIGTERM ends it through the exit path with status 0.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fakes/rigs.hpp"

extern char** environ;

namespace tulor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run_capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

struct XWindow {
  int width = 0, height = 0;
  std::string map_state;
};

std::map<std::string, XWindow> windows_of(pid_t pid) {
  std::map<std::string, XWindow> out;
  std::istringstream ids(run_capture("xdotool search --pid " + std::to_string(pid) + " 2>/dev/null"));
  std::string id;
  while (ids >> id) {
    std::istringstream info(run_capture("xwininfo -id " + id + " 2>/dev/null"));
    XWindow w;
    std::string line;
    while (std::getline(info, line)) {
      if (auto p = line.find("Width: "); p != std::string::npos) w.width = std::stoi(line.substr(p + 7));
      if (auto p = line.find("Height: "); p != std::string::npos) w.height = std::stoi(line.substr(p + 8));
      if (auto p = line.find("Map State: "); p != std::string::npos) w.map_state = line.substr(p + 11);
    }
    out[id] = w;
  }
  return out;
}

class AppBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tulor-app-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"home", "config", "data", "cache", "run"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    overrides_ = {{"HOME", (root_ / "home").string()},
                  {"XDG_CONFIG_HOME", (root_ / "config").string()},
                  {"XDG_DATA_HOME", (root_ / "data").string()},
                  {"XDG_CACHE_HOME", (root_ / "cache").string()},
                  {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                  {"NO_COLOR", "1"},
                  {"NO_AT_BRIDGE", "1"}};
  }
  void TearDown() override {
    for (pid_t p : pids_) {
      if (::kill(p, 0) == 0) ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, WNOHANG);
    }
    fs::remove_all(root_);
  }

  pid_t start(const std::string& log_name) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!overrides_.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (const auto& [k, v] : overrides_) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = std::string(TULOR_BINARY_DIR) + "/tulor-assistant";
    std::vector<char*> argv{exe.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = (root_ / log_name).string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "cannot start " << exe;
    pids_.push_back(pid);
    return pid;
  }

  bool log_has(const std::string& log_name, const std::string& text) { return read_all(root_ / log_name).find(text) != std::string::npos; }

  std::optional<int> wait_exit(pid_t pid, std::chrono::seconds timeout) {
    std::optional<int> status;
    wait_until([&] {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
      return status.has_value();
    }, timeout);
    return status;
  }

  fs::path root_;
  std::map<std::string, std::string> overrides_;
  std::vector<pid_t> pids_;
};

TEST_F(AppBinary, WindowsPagesBridgeHandOverAndExit) {
  TULOR_REQUIRE_DISPLAY();
  const pid_t app = start("first.log");

  // Both pages load from our scheme under their CSP and complete a bridge round trip (the overlay
  // reads the capture status when it starts; the home page asks for the signed-in session).
  for (const char* line : {"page loaded window=main uri=tulor://app/index.html",
                           "page loaded window=home uri=tulor://app/home.html",
                           "bridge: reply sent window=main cmd=get_status ok=true",
                           "bridge: reply sent window=home cmd=auth_session ok=true"})
    EXPECT_TRUE(wait_until([&] { return log_has("first.log", line); })) << line << "\n" << read_all(root_ / "first.log");

  // Both windows exist with their configured sizes: the overlay hidden, home on screen.
  std::string home_id;
  bool overlay_found = false;
  EXPECT_TRUE(wait_until([&] {
    for (const auto& [id, w] : windows_of(app)) {
      if (w.width == 560 && w.height == 400) overlay_found = w.map_state == "IsUnMapped";
      if (w.width == 1100 && w.height == 720 && w.map_state == "IsViewable") home_id = id;
    }
    return overlay_found && !home_id.empty();
  })) << "overlay 560x400 hidden: " << overlay_found << ", home 1100x720 viewable: " << home_id;

  // Ctrl+Enter with no meeting brings a minimized home back.
  if (!home_id.empty()) {
    run_capture("xdotool windowminimize " + home_id);
    EXPECT_TRUE(wait_until([&] { return windows_of(app)[home_id].map_state != "IsViewable"; }, 30s));
    // Pressed again until it shows: on a loaded display the window manager, still busy with the
    // minimizing, may take a key press before the application's grab sees it.
    EXPECT_TRUE(wait_until([&] {
      run_capture("xdotool key ctrl+Return");
      return wait_until([&] { return windows_of(app)[home_id].map_state == "IsViewable"; }, 5s);
    }, 30s)) << read_all(root_ / "first.log");
    EXPECT_TRUE(log_has("first.log", "recall-shortcut: нет встречи — показать home"));
  }

  // A second launch hands over to the running instance and ends.
  const pid_t second = start("second.log");
  auto st2 = wait_exit(second, 60s);
  ASSERT_TRUE(st2) << "second launch did not end";
  EXPECT_TRUE(WIFEXITED(*st2) && WEXITSTATUS(*st2) == 0) << read_all(root_ / "second.log");
  EXPECT_TRUE(log_has("second.log", "another instance is running: handed over to it"));
  EXPECT_TRUE(wait_until([&] { return log_has("first.log", "second instance: handed over"); }));

  // SIGTERM takes the exit path and ends the process with status 0.
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  auto st = wait_exit(app, 60s);
  ASSERT_TRUE(st) << "application did not end";
  EXPECT_TRUE(WIFEXITED(*st)) << "status " << *st;
  EXPECT_EQ(WEXITSTATUS(*st), 0);
  EXPECT_TRUE(log_has("first.log", "exit requested code=0"));

  // A later start is the primary again (the lock went with the process).
  const pid_t third = start("third.log");
  EXPECT_TRUE(wait_until([&] { return log_has("third.log", "page loaded window=home"); })) << read_all(root_ / "third.log");
  ::kill(third, SIGTERM);
  auto st3 = wait_exit(third, 60s);
  ASSERT_TRUE(st3);
  EXPECT_EQ(WEXITSTATUS(*st3), 0);
}

// GTK's own messages come out through our logger, the windows carry the application icon, and the
// icons of a build-tree run are put where a tray host in another process finds them by name.
TEST_F(AppBinary, LibraryMessagesLoggedOursAndIconsInPlace) {
  TULOR_REQUIRE_DISPLAY();
  overrides_["GTK_MODULES"] = "tulor-no-such-module";
  const pid_t app = start("app.log");
  EXPECT_TRUE(wait_until([&] { return log_has("app.log", "page loaded window=home"); })) << read_all(root_ / "app.log");

  const std::string log = read_all(root_ / "app.log");
  // (The web process, a program of its own, still prints its copy of the message the GLib way.)
  EXPECT_NE(log.find(" INFO glib::Gtk: Failed to load module \"tulor-no-such-module\""), std::string::npos) << log;

  std::string home_id;
  EXPECT_TRUE(wait_until([&] {
    for (const auto& [id, w] : windows_of(app))
      if (w.width == 1100 && w.height == 720 && w.map_state == "IsViewable") home_id = id;
    return !home_id.empty();
  }));
  EXPECT_NE(run_capture("xprop -id " + home_id + " _NET_WM_ICON").find("_NET_WM_ICON(CARDINAL) = "), std::string::npos)
      << "the home window has no icon";
  for (const char* name : {"tulor-assistant", "tulor-assistant-tray-idle", "tulor-assistant-tray-recording"})
    EXPECT_TRUE(fs::exists(root_ / "data/icons/hicolor/32x32/apps" / (std::string(name) + ".png"))) << name;

  ASSERT_EQ(::kill(app, SIGTERM), 0);
  auto st = wait_exit(app, 60s);
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

}  // namespace
}  // namespace tulor::testing

// Both windows of the real GTK shell in this process on the test display: they share one web
// process, the bridge still tells the calling window apart, and the page's own-window operations
// (position, focus, keep-above, sizes in physical and logical pixels) answer from the real window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/rigs.hpp"
#include "../desktop/gtk_pump.hpp"
#include "core/log.hpp"
#include "fakes/app_services.hpp"
#include "config/app_config.hpp"
#include "cmd/commands.hpp"
#include "events/events.hpp"
#include "home/home_window.hpp"
#include "root/page_host.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace tulor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The application's commands and this test's own, as the shell's router sees them.
app::Services* g_services = nullptr;  // set before the shell serves a call

cmd::CommandTable& commands() {
  static cmd::CommandTable* t = [] {
    auto* table = new cmd::CommandTable(application_table(*g_services));
    table->add(cmd::Command{"test_whoami", {},
                            cmd::SyncBody([](cmd::CallContext& ctx, const cmd::Args&) { return OJson(ctx.window); })});
    return table;
  }();
  return *t;
}

std::string title_of(WebKitWebView* v) {
  const char* t = webkit_web_view_get_title(v);
  return t ? t : "";
}

/// Children of this process whose program is `comm` (as /proc shows it, 15 characters at most).
int children_named(const std::string& comm) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    std::ifstream c(e.path() / "comm");
    std::string got;
    std::getline(c, got);
    if (ppid == ::getpid() && got == comm) ++n;
  }
  return n;
}

class WebViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("tulor-webview-test-" + std::to_string(::getpid()));
    for (const char* d : {"config", "data", "cache"}) fs::create_directories(root_ / d);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;  // the web process may still be writing its caches
    fs::remove_all(root_, ignored);
  }

  void SetUp() override {
    TULOR_REQUIRE_DISPLAY();
    if (!sh_) {
      g_set_prgname("tulor-assistant-test");
      ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
      log::LoggerConfig cfg;
      cfg.console = false;
      (void)log::install(cfg);
      // Lives until the process ends, as in the application.
      sh_ = new shell::GtkShell(root::make_page_host([](const std::string& window, bridge::Message m,
                                   std::shared_ptr<cmd::Responder> r, std::shared_ptr<cmd::Channel> c) {
        bridge::route(commands(), window, std::move(m), std::move(r), std::move(c));
      }));
      testkit::post_main_through(*sh_);
      app::Services services;
      services.shell = sh_;
      services.state = app::AppState::create(events::Emitter(
          [](const std::optional<std::string>& t, const std::string& n, const std::string& p) { sh_->emit(t, n, p); }));
      g_services = new app::Services(complete_services(services));
      ASSERT_TRUE(sh_->build_window(config::overlay_window_spec()));
      ASSERT_TRUE(sh_->build_window(home::home_window_spec()));
      for (const char* label : {"main", "home"})
        ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view(label)); })) << label;
    }
  }

  static WebKitWebView* view(const std::string& label) { return static_cast<WebKitWebView*>(sh_->native_web_view(label)); }

  struct Answer {
    bool ok = false;
    std::string text;  // the value as JSON, or the error text
  };

  /// Calls `cmd` from the page of `label` through the page's own bridge.
  Answer call(const std::string& label, const std::string& cmd, const std::string& args_json = "{}") {
    const std::string tag = std::to_string(++calls_) + "|";
    const std::string js = "window.__TULOR__.invoke(" + json::dump(Json(cmd)) + "," + args_json + ").then(" +
                           "(v) => { document.title = '" + tag + "ok:' + JSON.stringify(v); }," +
                           "(e) => { document.title = '" + tag + "err:' + (e instanceof Error ? e.message : e); });";
    webkit_web_view_evaluate_javascript(view(label), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!pump_until([&] { return title_of(view(label)).rfind(tag, 0) == 0; }, 30s)) return {false, "<no answer>"};
    const std::string t = title_of(view(label)).substr(tag.size());
    if (t.rfind("ok:", 0) == 0) return {true, t.substr(3)};
    return {false, t.substr(4)};
  }

  static GtkWindow* gtk_window_of(const std::string& label) {
    return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view(label))));
  }

  static inline fs::path root_;
  static inline shell::GtkShell* sh_ = nullptr;
  static inline int calls_ = 0;
};

TEST_F(WebViews, BothWindowsShareOneWebProcessAndTheBridgeKnowsEach) {
  EXPECT_EQ(call("main", "test_whoami").text, "\"main\"");
  EXPECT_EQ(call("home", "test_whoami").text, "\"home\"");
  EXPECT_EQ(children_named("WebKitWebProces"), 1);
  // The windows' own rights follow the caller, not the process: only the overlay may resize itself.
  const auto refused = call("home", "plugin:window|set_size", R"({"width":600,"height":400,"physical":true})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Command plugin:window|set_size not allowed by ACL");
}

TEST_F(WebViews, OwnWindowOperationsAnswerFromTheRealWindow) {
  auto main = sh_->find_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->set_focus());
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gtk_window_of("main")));

  // Size in physical pixels, then in logical ones: both land as the window's inner size.
  ASSERT_TRUE(call("main", "plugin:window|set_size", R"({"width":700,"height":450,"physical":true})").ok);
  EXPECT_TRUE(pump_until([&] { return call("main", "plugin:window|inner_size").text ==
                                      R"({"width":700,"height":450})"; }, 20s))
      << call("main", "plugin:window|inner_size").text;
  ASSERT_TRUE(call("main", "plugin:window|set_size", R"({"width":600,"height":300})").ok);
  const std::string logical = "{\"width\":" + std::to_string(600 * scale) + ",\"height\":" + std::to_string(300 * scale) + "}";
  EXPECT_TRUE(pump_until([&] { return call("main", "plugin:window|inner_size").text == logical; }, 20s))
      << call("main", "plugin:window|inner_size").text;
  EXPECT_FALSE(call("main", "plugin:window|set_size", R"({"width":-5,"height":300,"physical":true})").ok);
  EXPECT_FALSE(call("main", "plugin:window|set_size", R"({"width":40000,"height":300,"physical":true})").ok);

  // Placed in physical pixels, read back as the frame's position (the overlay has no frame).
  ASSERT_TRUE(call("main", "plugin:window|set_position", R"({"x":130,"y":90})").ok);
  EXPECT_TRUE(pump_until([&] { return call("main", "plugin:window|outer_position").text == R"({"x":130,"y":90})"; }, 20s))
      << call("main", "plugin:window|outer_position").text;
  EXPECT_TRUE(call("main", "plugin:window|inner_position").ok);

  // Focus: the window the window manager made active says so, the other one does not.
  EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(gtk_window_of("main")); }, 20s));
  EXPECT_EQ(call("main", "plugin:window|is_focused").text, "true");
  EXPECT_EQ(call("home", "plugin:window|is_focused").text, "false");

  ASSERT_TRUE(call("main", "plugin:window|set_always_on_top", R"({"value":true})").ok);
  EXPECT_EQ(call("main", "plugin:window|is_always_on_top").text, "true");
  ASSERT_TRUE(call("main", "plugin:window|set_always_on_top", R"({"value":false})").ok);
  EXPECT_EQ(call("main", "plugin:window|is_always_on_top").text, "false");

  const auto monitor = call("main", "plugin:window|current_monitor");
  ASSERT_TRUE(monitor.ok);
  EXPECT_NE(monitor.text.find("\"scaleFactor\":" + std::to_string(scale)), std::string::npos) << monitor.text;
  ASSERT_TRUE(main->hide());
}

TEST_F(WebViews, PageStorageIsKeptOnDiskUnderTheUsersDataDirectory) {
  // What a restart reads back (the end-to-end journey restarts the real application): a page's
  // local storage goes to a file under $XDG_DATA_HOME/<program>, not to memory.
  ASSERT_TRUE(call("home", "test_whoami").ok);
  webkit_web_view_evaluate_javascript(view("home"), "localStorage.setItem('kept', 'yes');", -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  const fs::path storage = root_ / "data" / "tulor-assistant-test";
  auto stored = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(storage, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string p = it->path().string();
      std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
      if (it->is_regular_file() && p.find("localstorage") != std::string::npos && it->file_size() > 0) return true;
    }
    return false;
  };
  if (!pump_until(stored, 30s)) {
    std::string files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_ / "data", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      files += "\n  " + it->path().string();
    ADD_FAILURE() << "no local storage file under " << storage << "; found:" << files;
  }
}

TEST_F(WebViews, AutomationIsNeverTurnedOnForViewsAlreadyBuilt) {
  // Views are driven only when built so; the windows here were built by a normal start.
  EXPECT_FALSE(sh_->allow_automation());
  EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(view("main")));
  EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(view("home")));
}

}  // namespace
}  // namespace tulor::testing

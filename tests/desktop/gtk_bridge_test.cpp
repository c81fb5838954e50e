// The GTK shell in this process on the test display: events held until the page listens, a per-call
// channel delivered in order, calls from frames inside the page refused, navigation away from our
// pages blocked, and a page of another origin refused by the bridge even when it got loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fakes/log_recorder.hpp"
#include "fakes/rigs.hpp"
#include "gtk_pump.hpp"
#include "fakes/app_services.hpp"
#include "fakes/http_server.hpp"
#include "core/log.hpp"
#include "config/app_config.hpp"
#include "cmd/dispatch.hpp"
#include "cmd/commands.hpp"
#include "events/events.hpp"
#include "home/home_window.hpp"
#include "root/exit_path.hpp"
#include "root/page_host.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace tulor::testing {
namespace {

using namespace std::chrono_literals;

awaitable<OJson> channel_echo(cmd::CallContext, cmd::Args args) {
  for (int i = 1; i <= 3; ++i) args.channel->send(OJson(i));
  co_return OJson("done");
}

app::Services* g_services = nullptr;  // set by the test before the shell serves a call

/// The application's commands and this test's own, as the shell's router sees them.
cmd::CommandTable& commands() {
  static cmd::CommandTable* t = [] {
    auto* table = new cmd::CommandTable(application_table(*g_services));
    table->add(cmd::Command{"test_channel_echo", {{"onEvent", cmd::ArgType::Channel}}, cmd::AsyncBody(channel_echo)});
    return table;
  }();
  return *t;
}

testkit::LogRecorder* g_logs = nullptr;  // lives until the process ends, like the shell

// A record's message followed by its string fields (" name=value"), searched for `part`.
bool logged(const std::string& part) {
  for (const auto& e : g_logs->events()) {
    std::string line = e.message.value_or("");
    for (const auto& f : e.fields)
      if (auto* s = std::get_if<std::string>(&f.value)) line += " " + f.name + "=" + *s;
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string title_of(WebKitWebView* v) {
  const char* t = webkit_web_view_get_title(v);
  return t ? t : "";
}

void eval(WebKitWebView* v, const std::string& js) {
  webkit_web_view_evaluate_javascript(v, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(GtkBridge, EventsChannelsNavigationAndForeignPages) {
  TULOR_REQUIRE_DISPLAY();
  const auto root = std::filesystem::temp_directory_path() / ("tulor-gtk-test-" + std::to_string(::getpid()));
  for (const char* d : {"config", "data", "cache"}) std::filesystem::create_directories(root / d);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  g_set_prgname("tulor-assistant-test");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  g_logs = new testkit::LogRecorder("debug");

  // Lives until the process ends, as in the application.
  auto* sh = new shell::GtkShell(root::make_page_host([](const std::string& window, bridge::Message m,
                                    std::shared_ptr<cmd::Responder> r, std::shared_ptr<cmd::Channel> c) {
    bridge::route(commands(), window, std::move(m), std::move(r), std::move(c));
  }));
  testkit::post_main_through(*sh);
  app::Services services;
  services.shell = sh;
  services.state = app::AppState::create(
      events::Emitter([sh](const std::optional<std::string>& t, const std::string& n, const std::string& p) { sh->emit(t, n, p); }));
  g_services = new app::Services(complete_services(services));

  fakes::HttpServer server;
  server.route("GET", "/page.html", [](const fakes::RecordedRequest&) {
    fakes::Reply r = fakes::Reply::text(200, R"(<!doctype html><html><head><title>start</title></head><body><script>
window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({cmd: "get_app_version", args: {}})).then(
  (v) => { document.title = "accepted:" + v; }, (e) => { document.title = "refused:" + e; });
</script></body></html>)");
    r.headers = {{"Content-Type", "text/html"}};
    return r;
  });

  ASSERT_TRUE(sh->build_window(home::home_window_spec()));
  auto* view = static_cast<WebKitWebView*>(sh->native_web_view("home"));
  ASSERT_TRUE(view);
  ASSERT_TRUE(pump_until([] { return logged("bridge: reply sent window=home cmd=get_quick_settings"); }));

  // The home page has said it is ready by now, so an event reaches a listener at once.
  eval(view, R"(window.__TULOR__.listen("test-event", (p) => { document.title = "event:" + JSON.stringify(p); });
document.title = "listening";)");
  ASSERT_TRUE(pump_until([&] { return title_of(view) == "listening"; })) << title_of(view);
  services.state->events.emit("test-event", OJson{{"n", 1}});
  EXPECT_TRUE(pump_until([&] { return title_of(view) == R"(event:{"n":1})"; })) << title_of(view);
  // The payload arrives as the same value whatever its text holds: quotes, backslashes, markup, a
  // line separator (a line break inside a script's string literal in older engines), Cyrillic.
  const std::string text = "«фраза» \"q\" \\ </script> a\u2028b";
  services.state->events.emit("test-event", OJson{{"text", text}, {"list", OJson::array({1, "два", nullptr})}});
  const std::string expected = R"(event:{"text":"«фраза» \"q\" \\ </script> a)" "\u2028" R"(b","list":[1,"два",null]})";
  EXPECT_TRUE(pump_until([&] { return title_of(view) == expected; })) << title_of(view);

  // A per-call channel: its messages arrive in order, before the reply.
  eval(view, R"(const got = []; const id = window.__TULOR__.channel((m) => got.push(m));
window.__TULOR__.invoke("test_channel_echo", {}, id).then((v) => { document.title = "chan:" + JSON.stringify(got) + v; });)");
  EXPECT_TRUE(pump_until([&] { return title_of(view) == "chan:[1,2,3]done"; })) << title_of(view);

  // Only the page's own top frame is answered. A frame inside it (an about:blank iframe shares the
  // page's origin and sees the message handler) is refused before any command runs, and so is a
  // page script posting around the injected bridge.
  eval(view, R"(const f = document.createElement("iframe"); document.body.appendChild(f);
const direct = (w) => w.webkit.messageHandlers.invoke.postMessage(JSON.stringify({cmd: "auth_session", args: {}})).then(
  (v) => "answered:" + JSON.stringify(v), (e) => "refused:" + (e && e.message !== undefined ? e.message : e));
Promise.all([direct(f.contentWindow), direct(window), window.__TULOR__.invoke("get_app_version", {}).then((v) => "own:" + v)])
  .then((r) => { document.title = "frames:" + r.join("|"); });)");
  const std::string refused = std::string("refused:") + shell::kRefusedFrame;
  EXPECT_TRUE(pump_until([&] { return title_of(view).rfind("frames:", 0) == 0; })) << title_of(view);
  EXPECT_EQ(title_of(view), "frames:" + refused + "|" + refused + "|own:" + config::kVersion);
  EXPECT_TRUE(logged("bridge: call from a frame other than the page's own refused window=home"));

  // Navigation away from our pages is blocked: the other server never sees a request.
  const std::string foreign = server.base_url() + "/page.html";
  eval(view, "location.href = '" + foreign + "';");
  EXPECT_TRUE(pump_until([] { return logged("navigation away from the application blocked"); }));
  pump_until([] { return false; }, 1000ms);
  EXPECT_TRUE(server.requests_to("/page.html").empty());
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "tulor://app/home.html");

  // Were a foreign page loaded anyway (policy handlers out of the way), the bridge refuses it: the
  // check is on the view's own address, not on anything the page says.
  const guint policy_signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  int nblocked = 0;
  while (gulong h = g_signal_handler_find(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                          policy_signal, 0, nullptr, nullptr, nullptr)) {
    g_signal_handler_block(view, h);
    ++nblocked;
  }
  ASSERT_EQ(nblocked, 1);
  webkit_web_view_load_uri(view, foreign.c_str());
  EXPECT_TRUE(pump_until([&] { return title_of(view).rfind("refused:", 0) == 0 || title_of(view).rfind("accepted:", 0) == 0; }))
      << title_of(view) << " uri=" << webkit_web_view_get_uri(view) << " requests=" << server.requests_to("/page.html").size();
  EXPECT_NE(title_of(view).find("not one of the application's own pages"), std::string::npos) << title_of(view);
  EXPECT_TRUE(logged("bridge: call from a page outside the application refused"));

  // The overlay as configured (hidden), then opened for a meeting: on screen, at the top centre of
  // the monitor, and "start-meeting" sent.
  ASSERT_TRUE(sh->build_window(config::build_app_context().config.main_window));
  auto main = sh->find_window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(*main->is_visible());
  struct Responder : cmd::Responder {
    std::optional<std::pair<bool, std::string>> got;
    void resolve(const std::string& v) override { got = {true, v}; }
    void reject(const std::string& e) override { got = {false, e}; }
  };
  auto responder = std::make_shared<Responder>();
  cmd::handle_call(commands(), cmd::Call{"open_overlay", Json{{"meetingId", "m1"}}, "home", nullptr, responder});
  ASSERT_TRUE(pump_until([&] { return responder->got.has_value(); }));
  EXPECT_EQ(*responder->got, std::make_pair(true, std::string("null")));
  EXPECT_TRUE(*main->is_visible());
  auto monitor = main->current_monitor();
  ASSERT_TRUE(monitor && *monitor);
  EXPECT_GT((*monitor)->width, 0);
  auto size = main->outer_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 560);
  EXPECT_EQ(size->height, 400);
  auto* gw = GTK_WIDGET(gtk_widget_get_toplevel(GTK_WIDGET(sh->native_web_view("main"))));
  const int want_x = (*monitor)->x + ((*monitor)->width - 560) / 2;
  EXPECT_TRUE(pump_until([&] {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(gw), &x, &y);
    // The shell opens it 16 px below the top; the page then settles it 12 px below.
    return x == want_x && (y == (*monitor)->y + 16 || y == (*monitor)->y + 12);
  }, 20s));

  // The overlay's page starts the meeting's capture on "start-meeting", whose pipelines load the
  // voice-activity model: once it has started (or failed to), leave through the application's exit
  // path, which stops it and waits for its pipelines, before the process ends. Left running, a
  // later test's main loop would start it, and the process would end inside ONNX Runtime.
  EXPECT_TRUE(pump_until([&] {
    auto g = services.state->capture.lock();
    return g->status.running || g->status.error.has_value();
  }));
  root::on_exit_requested(*g_services);

  std::error_code ignored;  // the web process may still be writing its caches
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace tulor::testing

// The GTK shell's windows and tray on the test display: the same window rules as the fake shell,
// the application icon on every window, and tray pictures found by name without an icon theme path
// on the indicator (whose fallback, with no tray host, misreads a set theme path).
#include <gtk/gtk.h>
#ifdef TULOR_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "fakes/rigs.hpp"
#include "fakes/runtime.hpp"
#include "gtk_pump.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "config/app_config.hpp"
#include "fakes/fake_shell.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/icons.hpp"

namespace tulor::testing {
namespace {

using namespace std::chrono_literals;
using Wait = std::function<bool(const std::function<bool()>&)>;

shell::GtkShell* shared_shell() {
  static shell::GtkShell* sh = [] {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    gtk_init_check(nullptr, nullptr);
    log::LoggerConfig cfg;
    cfg.console = false;
    (void)log::install(cfg);
    auto* made = new shell::GtkShell();  // lives until the process ends, as in the application
    testkit::post_main_through(*made);
    return made;
  }();
  return sh;
}

// The overlay as configured (not maximizable, resizable), shown.
shell::WindowSpec overlay_spec(const std::string& label) {
  auto overlay = config::overlay_window_spec();
  overlay.label = label;
  overlay.visible = true;
  overlay.focus = false;
  return overlay;
}

// What both shells do: a window that is not maximizable still maximizes on request; one that is not
// resizable is refused, as are focusing a hidden window and any operation on a destroyed one.
void window_rules(shell::Shell& sh, const std::string& label, const Wait& wait) {
  auto built = sh.build_window(overlay_spec(label));
  ASSERT_TRUE(built) << built.error();
  auto w = *built;
  // Its size reads as built at once, before the window manager has applied it to the new window.
  auto size = w->outer_size();
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, overlay_spec(label).width);
  EXPECT_EQ(size->height, overlay_spec(label).height);
  ASSERT_FALSE(overlay_spec(label).maximizable);
  auto r = w->maximize();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(wait([&] {
    auto m = w->is_maximized();
    return m && *m;
  })) << "maximize was accepted but did not happen";
  ASSERT_TRUE(w->unmaximize());
  EXPECT_TRUE(wait([&] {
    auto m = w->is_maximized();
    return m && !*m;
  }));
  ASSERT_TRUE(w->set_resizable(false));
  r = w->maximize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window is not resizable");

  // A hidden window cannot take the focus; a destroyed one refuses everything.
  ASSERT_TRUE(w->hide());
  r = w->set_focus();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window is not visible");
  ASSERT_TRUE(w->destroy());
  EXPECT_TRUE(wait([&] { return sh.find_window(label) == nullptr; }));
  r = w->show();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "window `" + label + "` was destroyed");
  auto v = w->is_visible();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "window `" + label + "` was destroyed");
}

TEST(GtkShellWindows, FakeAndRealShellApplyTheSameWindowRules) {
  TULOR_REQUIRE_DISPLAY();
  auto* real = shared_shell();
  {
    SCOPED_TRACE("real shell");
    window_rules(*real, "rules-overlay", [](const std::function<bool()>& p) { return pump_until(p); });
  }
  shell::FakeShell fake;
  {
    SCOPED_TRACE("fake shell");
    window_rules(fake, "rules-overlay", [](const std::function<bool()>& p) { return p(); });
  }
}

// A pool thread never waits for the main thread: the shell refuses it at once (it would otherwise
// hang here, since nothing pumps the loop meanwhile), and the way back is rt::run_on_main, awaited.
TEST(GtkShellThreads, OtherThreadsAreRefusedAtOnceAndAwaitTheMainThread) {
  TULOR_REQUIRE_DISPLAY();
  auto* sh = shared_shell();
  auto built = sh->build_window(overlay_spec("threads-overlay"));
  ASSERT_TRUE(built) << built.error();
  auto w = *built;

  shell::Status shown = shell::ok();
  Result<std::optional<shell::Monitor>> monitor = std::optional<shell::Monitor>();
  std::thread off_main([&] {
    shown = w->show();
    monitor = sh->primary_monitor();
  });
  off_main.join();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "the shell is used on the main thread only");
  ASSERT_FALSE(monitor);

  auto visible = testkit::spawn([]() -> awaitable<bool> {
    auto shown_there = [] {
      auto there = shared_shell()->find_window("threads-overlay");
      if (!there || !there->show()) return false;
      auto v = there->is_visible();
      return v && *v;
    };
    co_return co_await rt::run_on_main(shown_there);
  }());
  std::optional<rt::JoinHandle<bool>::Outcome> outcome;
  EXPECT_TRUE(pump_until([&] { return (outcome = visible.join_blocking(std::chrono::milliseconds(0))).has_value(); }));
  ASSERT_TRUE(outcome && outcome->index() == 0);
  EXPECT_TRUE(std::get<0>(*outcome));
  (void)w->destroy();
}

TEST(GtkShellWindows, WindowsCarryTheApplicationIcon) {
  TULOR_REQUIRE_DISPLAY();
  auto* sh = shared_shell();
  const gchar* name = gtk_window_get_default_icon_name();
  ASSERT_TRUE(name);
  EXPECT_STREQ(name, shell::icons::kApp);
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  for (int size : {16, 32, 48, 256}) {
    GdkPixbuf* pb = gtk_icon_theme_load_icon(theme, shell::icons::kApp, size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
    ASSERT_TRUE(pb) << size;
    EXPECT_EQ(gdk_pixbuf_get_width(pb), size);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pb));
    g_object_unref(pb);
  }
  auto w = sh->build_window(overlay_spec("icon-overlay"));
  ASSERT_TRUE(w);
  (void)(*w)->destroy();
}

#ifdef TULOR_HAVE_APPINDICATOR
TEST(GtkShellTray, PicturesAreFoundByNameWithoutAThemePath) {
  TULOR_REQUIRE_DISPLAY();
  auto* sh = shared_shell();
  ASSERT_TRUE(sh->build_tray(false));
  auto* ind = static_cast<AppIndicator*>(sh->native_tray());
  ASSERT_TRUE(ind);
  EXPECT_EQ(app_indicator_get_icon_theme_path(ind), nullptr);
  EXPECT_STREQ(app_indicator_get_icon(ind), shell::icons::kTrayIdle);
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  EXPECT_TRUE(gtk_icon_theme_has_icon(theme, shell::icons::kTrayIdle));
  EXPECT_TRUE(gtk_icon_theme_has_icon(theme, shell::icons::kTrayRecording));
  ASSERT_TRUE(sh->tray_set_icon(true));
  EXPECT_STREQ(app_indicator_get_icon(ind), shell::icons::kTrayRecording);
  // With no tray host on this bus the indicator falls back to a status icon: let it run.
  pump_until([] { return false; }, 1500ms);
  ASSERT_TRUE(sh->tray_set_visible(true));
  EXPECT_EQ(app_indicator_get_icon_theme_path(ind), nullptr);
}
#endif

}  // namespace
}  // namespace tulor::testing

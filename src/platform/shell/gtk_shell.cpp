/*
 * Builds the application's GTK windows, each with a WebKit view of one of its own pages, and joins
 * them to the tray, shortcuts, signals and second-instance hand-over. Window calls run at once on
 * the thread that built the shell and are refused elsewhere, while events, replies and exit
 * requests from other threads are queued to the main loop. A page's message passes an origin check
 * and a key check, then reaches the page host with a responder and perhaps a channel. Events go
 * the other way, held for each window until its page reports ready.
 */
#include "platform/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef TULOR_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif
#ifdef TULOR_HAVE_KEYBINDER
#include <keybinder.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "core/app_identity.hpp"
#include "core/log.hpp"
#include "platform/shell/glib_log.hpp"
#include "platform/shell/icons.hpp"
#include "platform/shell/opener.hpp"

namespace tulor::shell {

constexpr std::string_view kTarget = "tulor_assistant_lib::platform::shell";

namespace {

using Fn = std::function<void()>;

// Set by the GtkShell constructor. Until then it equals no running thread, so on_main_thread() is
// false and shell calls are refused or queued.
std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Queues onto the GTK main loop (the shell's post_to_main, which the runtime's main-thread poster uses).
void post_to_loop(Fn fn) {
  // The function is moved to the heap because the source outlives this call. G_SOURCE_REMOVE makes
  // it run once, and the destroy notifier then frees it, also when the source goes away without
  // running. Default priority, higher than an idle source's usual one, keeps it from waiting
  // behind redraws.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<Fn*>(d))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer d) { delete static_cast<Fn*>(d); });
}

// At once on the main thread, else queued there (never waited for).
void run_or_post(Fn fn) {
  // A call made on the main thread runs ahead of functions already queued, so no order is kept
  // between the two paths.
  if (on_main_thread()) fn();
  else post_to_loop(std::move(fn));
}

/// Runs `f` when called on the main thread. Another thread is never made to wait for it: such a call
/// is refused with `refused` (callers off the main thread go through rt::run_on_main).
template <class R>
R on_main(std::function<R()> f, R refused) {
  // The caller builds `refused` before this test, whether or not it is needed, so it should be a
  // plain value without side effects.
  if (on_main_thread()) return f();
  log::error(kTarget, "shell: called off the main thread, refused");
  return refused;
}

const char* const kOffMain = "the shell is used on the main thread only";

// Limit of one window's queue of events waiting for its page. Without it, a page that never
// reports ready would let the queue grow for as long as the window lives.
constexpr std::size_t kMaxHeldEvents = 4096;

// A string argument for the page; invalid UTF-8 (never produced by our JSON writer) is replaced, as
// a GVariant string must be valid.
GVariant* page_string(const std::string& text) {
  // With an explicit length the check also fails on an embedded NUL, so text that passes is
  // complete when read through c_str().
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return g_variant_new_string(text.c_str());
  // g_utf8_make_valid returns a new allocation, which the variant takes over; nothing is freed
  // here.
  return g_variant_new_take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

// Runs one message's function in the page's main world, its arguments handed over as strings.
void call_in_page(WebKitWebView* view, const PageCall& call) {
  // The function body sees the arguments as the variables `key` and `json`, so their text is never
  // parsed as script source. No callback is given: a failure inside the page goes unnoticed here.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "key", page_string(call.key));
  g_variant_builder_add(&args, "{sv}", "json", page_string(call.json));
  webkit_web_view_call_async_javascript_function(view, call.body, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace

// The shell's state. GTK callbacks, menu items, the scheme handler and the windows hold it as a
// raw pointer, so it has to outlive whatever can still call them. Apart from set-up it is read and
// written on the main thread, which is why it has no lock.
struct GtkShell::Impl {
  struct Win;
  // Windows by label. This reference keeps a Win alive while its GTK window exists, and the raw
  // Win pointers given to signal handlers rely on that; on_destroy() removes the entry.
  std::map<std::string, std::shared_ptr<Win>> windows;
  std::shared_ptr<PageHost> host;
  Handlers handlers;
  // Empty until build_app_menu() is called. A non-empty value also tells build_window() to give
  // new windows the accelerator.
  std::string settings_item;
  // Set by the first exit request and not reset, so that later exit and restart requests do
  // nothing.
  bool exiting = false;
  // Makes run() return -1 in place of exit_code.
  bool restart = false;
  int exit_code = 0;
  // Called from the loop when an exit was requested. It receives the function that ends gtk_main()
  // and decides when to call it; if it is empty, the loop ends at once.
  std::function<void(std::function<void()> quit)> on_exit;
#ifdef TULOR_HAVE_APPINDICATOR
  // Null until build_tray() succeeds; the tray setters report an error while it is null.
  AppIndicator* tray = nullptr;
#endif
  bool tray_visible = true;
  bool content_protection_logged = false;
  SingleInstance* instance = nullptr;
  std::function<void()> on_second;

  bool automation = false;

  WebKitWebContext* web_context() {
    // Built at the first call and kept for the rest of the process, so the directories below
    // follow the program name as it was at that moment.
    static WebKitWebContext* ctx = [this] {
      // One context per process: the first shell's page host serves the scheme.
      // Page data (local storage above all) is kept on disk under the user's data directory, so the
      // pages' settings survive a restart; the cache goes to the user's cache directory.
      const char* prg = g_get_prgname();
      // An unset or empty program name would make the paths below end at the directories shared by
      // all programs, so the executable name takes its place. With the program name "demo", page
      // data goes to "demo" under the user's data directory.
      const std::string name = prg && *prg ? prg : app_identity::kExecutableName;
      const std::string data = std::string(g_get_user_data_dir()) + "/" + name;
      const std::string cache = std::string(g_get_user_cache_dir()) + "/" + name;
      WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      WebKitWebContext* c = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager, nullptr));
      // The context holds its own reference to the manager after construction, so the local one is
      // dropped.
      g_object_unref(data_manager);
      // The application shows its own two pages and never browses: no page cache for going back,
      // and the smallest memory cache.
      webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
      webkit_web_context_register_uri_scheme(c, app_identity::kScheme, &Impl::serve_scheme, this, nullptr);
      WebKitSecurityManager* sm = webkit_web_context_get_security_manager(c);
      // Both marks are needed for a custom scheme: without the first its pages do not count as a
      // secure context, and without the second cross-origin requests to it are refused.
      webkit_security_manager_register_uri_scheme_as_secure(sm, app_identity::kScheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, app_identity::kScheme);
      return c;
    }();
    return ctx;
  }

  // Answers one request for the application's scheme from the page host. A foreign address, a
  // missing host and an asset the host does not have all end in the same not-found error. An empty
  // path is looked up as "/".
  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<PageAsset> asset;
    if (uri && is_app_page(uri) && impl->host) asset = impl->host->serve(path && *path ? path : "/");
    if (!asset) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    // g_bytes_new copies the body, so the stream stays readable after `asset` goes out of scope,
    // while WebKit may still be reading it.
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, asset->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : asset->headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    // The finished request keeps the response, and the response the stream, so only the local
    // references are released. The headers are absent from this list because the response took
    // them over.
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void deliver(Win& w, const PageCall& call);

  /// A view of another window: a new view built related to it shares its web process.
  WebKitWebView* any_view();

#ifdef TULOR_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app_identity::kProductName);
    unsigned major = 0, minor = 0, micro = 0;
    // Parts the version string lacks stay 0, so "2.1" is reported as 2.1.0, and text after the
    // third number is ignored.
    std::sscanf(app_identity::kVersion, "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
    log::warn(kTarget, "automation session started: the pages are driven through WebDriver");
  }
  // The driver asks for a browsing context: hand it one of the existing windows (home first).
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data);
#endif

  // "Настройки…" as Ctrl+, in a window (there is no application-wide menu bar).
  void add_settings_accel(GtkWidget* win) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    GClosure* closure = g_cclosure_new(
        G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          // The item id is read when the key is pressed, not when the accelerator is added, so a
          // later build_app_menu() also changes what existing windows send.
          if (impl->handlers.app_menu) impl->handlers.app_menu(impl->settings_item);
          // TRUE marks the key as handled, so it does not go on to the focused widget, here the
          // page.
          return TRUE;
        }),
        this, nullptr);
    gtk_accel_group_connect(accel, GDK_KEY_comma, GDK_CONTROL_MASK, GtkAccelFlags(0), closure);
    gtk_window_add_accel_group(GTK_WINDOW(win), accel);
    // The window holds the group from here on.
    g_object_unref(accel);
  }
  void emit_now(const std::optional<std::string>& target, const std::string& name, const std::string& payload);
};

// One window with its page. Callers may keep the object after the GTK window has been destroyed,
// when `window` and `view` are null; that is why the Window methods other than label() go through
// op() or query(), which test for it first.
struct GtkShell::Impl::Win : Window, std::enable_shared_from_this<Win> {
  Impl* shell = nullptr;
  WindowSpec desc;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // An owned reference, released in the destructor, so the manager can outlive the view. `window`
  // and `view` are borrowed and are cleared by on_destroy().
  WebKitUserContentManager* ucm = nullptr;
  bool minimized = false;
  bool above = false;          // keep-above as last asked (hidden windows have no window-manager state)
  bool paint_pending = false;  // the page was committed and not drawn yet
  // False from the start of each load until the page sends kPageReadyCommand. deliver() uses it to
  // choose between sending an event and holding it.
  bool ready = false;
  // Counts page loads. A channel remembers the number it was made under: after a reload moves it
  // from 1 to 2, messages of a channel made under 1 are dropped instead of reaching the new
  // document.
  std::uint64_t generation = 0;
  // Events the page has not been able to receive yet, oldest first.
  std::deque<PageCall> held;
  // Limits the overflow warning to one for each page load.
  bool overflow_logged = false;
  // Known only to this window's top-frame script: what tells the page's own calls from a sub-frame's.
  std::string bridge_key = new_bridge_key();

  ~Win() override {
    if (ucm) g_object_unref(ucm);
  }

  std::string label() const override { return desc.label; }

  // Runs `f` on the main thread with a GTK window known to exist; otherwise the caller gets an
  // error. `self` keeps the object alive throughout, which destroy() needs, since on_destroy()
  // drops the map's reference while `f` is still running. The object must be owned by a
  // shared_ptr.
  Status op(std::function<Status(Win&)> f) {
    auto self = shared_from_this();
    return on_main<Status>([self, f] {
      if (!self->window) return fail(destroyed_text(self->desc.label));
      return f(*self);
    }, fail(kOffMain));
  }
  template <class T>
  Result<T> query(std::function<Result<T>(Win&)> f) {
    // The same two checks as in op(), for calls that return a value: a call off the main thread
    // and a destroyed window both become errors, never a default value.
    auto self = shared_from_this();
    return on_main<Result<T>>([self, f]() -> Result<T> {
      if (!self->window) return unexpected(destroyed_text(self->desc.label));
      return f(*self);
    }, unexpected(std::string(kOffMain)));
  }
  GtkWindow* gw() { return GTK_WINDOW(window); }
  // Device pixels per GTK unit, a whole number. GTK counts in units, while the positions and sizes
  // returned to callers are in device pixels.
  int scale() { return gtk_widget_get_scale_factor(window); }

  Status show() override {
    return op([](Win& w) {
      gtk_widget_show(w.window);
      return ok();
    });
  }
  Status hide() override {
    return op([](Win& w) {
      gtk_widget_hide(w.window);
      return ok();
    });
  }
  Status set_focus() override {
    return op([](Win& w) {
      // Tested first because gtk_window_present() would also show a hidden window; a refusal from
      // check_focus() leaves the window as it is.
      if (auto r = check_focus(gtk_widget_get_visible(w.window)); !r) return r;
      gtk_window_present(w.gw());
      return ok();
    });
  }
  Status minimize() override {
    return op([](Win& w) {
      gtk_window_iconify(w.gw());
      // Recorded at once, so that is_minimized() agrees with the call before the window manager
      // has acted. on_state() later overwrites it with the state actually reported.
      w.minimized = true;
      return ok();
    });
  }
  Status unminimize() override {
    return op([](Win& w) {
      gtk_window_deiconify(w.gw());
      w.minimized = false;
      return ok();
    });
  }
  Status maximize() override {
    return op([](Win& w) {
      // The window's present resizable state decides, not the one in its spec, since
      // set_resizable() may have changed it.
      if (auto r = check_maximize(gtk_window_get_resizable(w.gw())); !r) return r;
      gtk_window_maximize(w.gw());
      return ok();
    });
  }
  Status unmaximize() override {
    return op([](Win& w) {
      gtk_window_unmaximize(w.gw());
      return ok();
    });
  }
  Result<bool> is_visible() override {
    return query<bool>([](Win& w) -> Result<bool> { return static_cast<bool>(gtk_widget_get_visible(w.window)); });
  }
  Result<bool> is_minimized() override {
    return query<bool>([](Win& w) -> Result<bool> { return w.minimized; });
  }
  Result<bool> is_maximized() override {
    return query<bool>([](Win& w) -> Result<bool> { return static_cast<bool>(gtk_window_is_maximized(w.gw())); });
  }
  Status set_resizable(bool on) override {
    return op([on](Win& w) {
      gtk_window_set_resizable(w.gw(), on);
      return ok();
    });
  }
  Status set_position(int x, int y) override {
    return op([x, y](Win& w) {
      const int s = w.scale();
      // Turns device pixels into GTK units and cuts the fraction toward zero: at scale 2, x = 301
      // becomes 150, which is pixel 300.
      gtk_window_move(w.gw(), x / s, y / s);
      return ok();
    });
  }
  Status set_size(int width, int height) override {
    return op([width, height](Win& w) {
      // Takes GTK units, unlike set_physical_size(), so there is no division by the scale. A size
      // below the minimum is raised to it: width 100 with min_width 300 gives 300.
      gtk_window_resize(w.gw(), std::max(width, w.desc.min_width), std::max(height, w.desc.min_height));
      return ok();
    });
  }
  Status set_physical_size(int width, int height) override {
    return op([width, height](Win& w) {
      // GTK sizes are logical: round so that a size the page computed from the scale comes back exact.
      const int s = w.scale();
      // Adding half the scale before dividing rounds to the nearest unit: at scale 2, 801 gives
      // (801 + 1) / 2 = 401 and 800 gives 400. The inner std::max keeps the result at 1 or more
      // when the spec has no minimum, because GTK accepts only positive sizes.
      gtk_window_resize(w.gw(), std::max((width + s / 2) / s, std::max(w.desc.min_width, 1)),
                        std::max((height + s / 2) / s, std::max(w.desc.min_height, 1)));
      return ok();
    });
  }
  Status set_always_on_top(bool on) override {
    return op([on](Win& w) {
      gtk_window_set_keep_above(w.gw(), on);
      // Remembered here because keep-above is only a request to the window manager;
      // is_always_on_top() answers from this field.
      w.above = on;
      return ok();
    });
  }
  Result<Position> outer_position() override {
    return query<Position>([](Win& w) -> Result<Position> {
      const int s = w.scale();
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      // Only a mapped window has a frame worth asking for, and its corner includes the title bar
      // and borders. Otherwise the answer is the position GTK holds for the window. Both are in
      // units and are scaled on return.
      if (gdk && gtk_widget_get_mapped(w.window)) {
        GdkRectangle r{};
        gdk_window_get_frame_extents(gdk, &r);
        return Position{r.x * s, r.y * s};
      }
      int x = 0, y = 0;
      gtk_window_get_position(w.gw(), &x, &y);
      return Position{x * s, y * s};
    });
  }
  Result<Position> inner_position() override {
    return query<Position>([](Win& w) -> Result<Position> {
      const int s = w.scale();
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      int x = 0, y = 0;
      // The GDK window's origin is the corner of the content inside the window manager's frame,
      // which is where this differs from outer_position() when the window has a frame.
      if (gdk && gtk_widget_get_mapped(w.window))
        gdk_window_get_origin(gdk, &x, &y);
      else
        gtk_window_get_position(w.gw(), &x, &y);
      return Position{x * s, y * s};
    });
  }
  Result<bool> is_focused() override {
    return query<bool>([](Win& w) -> Result<bool> {
      return gtk_widget_get_visible(w.window) && gtk_window_is_active(w.gw());
    });
  }
  Result<bool> is_always_on_top() override {
    return query<bool>([](Win& w) -> Result<bool> { return w.above; });
  }
  Result<Size> outer_size() override {
    return query<Size>([](Win& w) -> Result<Size> {
      const int s = w.scale();
      int width = 0, height = 0;
      gtk_window_get_size(w.gw(), &width, &height);
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      if (gdk && gtk_widget_get_mapped(w.window)) {
        // The frame holds the window, so it is never smaller than it; it reads smaller (1x1) from
        // a window just shown whose size the window manager has not applied yet.
        GdkRectangle r{};
        gdk_window_get_frame_extents(gdk, &r);
        // For an 800x600 window whose frame still reads 1x1, this gives 800x600 times the scale.
        return Size{std::max(r.width, width) * s, std::max(r.height, height) * s};
      }
      return Size{width * s, height * s};
    });
  }
  Result<Size> inner_size() override {
    return query<Size>([](Win& w) -> Result<Size> {
      const int s = w.scale();
      int width = 0, height = 0;
      gtk_window_get_size(w.gw(), &width, &height);
      return Size{width * s, height * s};
    });
  }
  Result<std::optional<Monitor>> current_monitor() override {
    return query<std::optional<Monitor>>([](Win& w) -> Result<std::optional<Monitor>> {
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      // No GDK window, or no monitor found for it, is an empty result and not an error.
      if (!gdk) return std::optional<Monitor>();
      GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
      if (!m) return std::optional<Monitor>();
      GdkRectangle g{};
      gdk_monitor_get_geometry(m, &g);
      // The monitor's own scale is used, not the window's: a geometry of 1920x1080 at scale 2 is
      // returned as 3840x2160 with scale 2.0.
      const int s = gdk_monitor_get_scale_factor(m);
      return std::optional<Monitor>(Monitor{g.x * s, g.y * s, g.width * s, g.height * s, static_cast<double>(s)});
    });
  }
  Status set_content_protected(bool on) override {
    return op([on](Win& w) {
      // X11 cannot keep a window out of screen capture; say so once and go on.
      if (!w.shell->content_protection_logged) {
        w.shell->content_protection_logged = true;
        log::info(kTarget, "content protection is not available on X11: windows stay visible to screen capture",
                  {{"requested", on}});
      }
      return ok();
    });
  }
  Status set_visible_on_all_workspaces(bool on) override {
    return op([on](Win& w) {
      if (on)
        gtk_window_stick(w.gw());
      else
        gtk_window_unstick(w.gw());
      return ok();
    });
  }
  Status set_skip_taskbar(bool on) override {
    return op([on](Win& w) {
      gtk_window_set_skip_taskbar_hint(w.gw(), on);
      gtk_window_set_skip_pager_hint(w.gw(), on);
      return ok();
    });
  }
  Status start_dragging() override {
    return op([](Win& w) {
      // No button event is at hand here, so the move is started from the pointer's present
      // position on the screen, with button 1 and GDK_CURRENT_TIME in place of the event's own
      // data.
      GdkDisplay* d = gtk_widget_get_display(w.window);
      GdkSeat* seat = gdk_display_get_default_seat(d);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return fail("no pointer device");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w.gw(), 1, x, y, GDK_CURRENT_TIME);
      return ok();
    });
  }
  Status close() override {
    return op([](Win& w) {
      // Only asks, as the window manager's close control does, and takes effect from the loop
      // after this call has returned. destroy() removes the window before it returns.
      gtk_window_close(w.gw());
      return ok();
    });
  }
  Status destroy() override {
    return op([](Win& w) {
      gtk_widget_destroy(w.window);  // on_destroy forgets the window
      return ok();
    });
  }

  // ---- signals --------------------------------------------------------------------------------
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // w->ucm can outlive the widget, so its handler is disconnected here; otherwise a late message
    // would be delivered with a pointer to a Win that may be freed.
    if (w->ucm) g_signal_handlers_disconnect_by_data(w->ucm, w);
    w->window = nullptr;
    w->view = nullptr;
    auto it = w->shell->windows.find(w->desc.label);
    // The pointer is compared as well as the label, so only this window's own entry is erased.
    // That may release the last reference, so `w` must not be used after it.
    if (it != w->shell->windows.end() && it->second.get() == w) w->shell->windows.erase(it);
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // Acts only when the iconified bit itself changed; other state changes, such as focus or
    // maximizing, leave the value alone.
    if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) w->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      // A new document: hold events until it says it listens; channels of the old one are gone.
      w->ready = false;
      w->held.clear();
      w->overflow_logged = false;
      // Puts the channels opened by the previous document out of date.
      ++w->generation;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      // The next on_draw() logs and clears this, which gives one "page painted" line per committed
      // page instead of one per frame.
      w->paint_pending = true;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      const char* uri = webkit_web_view_get_uri(view);
      log::info(kTarget, "page loaded", {{"window", w->desc.label}, {"uri", uri ? uri : ""}});
    }
  }

  // The start-up measure (bench/startup_memory.sh): the view's first draw after its page was committed.
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (w->paint_pending) {
      w->paint_pending = false;
      log::info(kTarget, "page painted", {{"window", w->desc.label}});
    }
    return FALSE;
  }

  // Keeps the view on the application's pages. Responses and navigations to them go ahead;
  // everything else is ignored, including a request for a new window, even one for an application
  // page. TRUE means the decision was made here, and FALSE leaves it to WebKit's default.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      WebKitURIRequest* req = webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
      if (uri && is_app_page(uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::string uri = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Never leave our own pages: a permitted link opens in the user's program instead.
    webkit_policy_decision_ignore(decision);
    // Opening an outside program takes a user gesture, a host and the host's consent to this
    // address, so a script that navigates by itself cannot start one.
    if (webkit_navigation_action_is_user_gesture(action) && w->shell->host && w->shell->host->may_open(uri)) {
      std::string err;
      if (!open_with_system(uri, &err)) log::warn(kTarget, "opener failed", {{"error", err}});
    } else {
      log::warn(kTarget, "navigation away from the application blocked", {{"window", w->desc.label}, {"uri", uri}});
    }
    return TRUE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
};

// The first window in label order that still has a view, or null if there is none. build_window()
// takes null as the sign to use the web context directly.
WebKitWebView* GtkShell::Impl::any_view() {
  for (auto& [label, w] : windows)
    if (w->view) return w->view;
  return nullptr;
}

#ifdef TULOR_AUTOMATION
WebKitWebView* GtkShell::Impl::on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (auto it = impl->windows.find("home"); it != impl->windows.end() && it->second->view) return it->second->view;
  return impl->any_view();
}
#endif

namespace {

// Brings the answer to one page call back to WebKit from whatever thread the host answers on. The
// first resolve or reject counts and later ones are ignored. If the last reference goes without an
// answer, the destructor sends an error, so the page is not left waiting.
class BridgeResponder : public PageResponder {
 public:
  // Takes its own references to the reply and the script context, because the answer may come long
  // after on_message() has returned.
  BridgeResponder(WebKitScriptMessageReply* reply, JSCContext* ctx, std::string window, std::string cmd)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))),
        window_(std::move(window)), cmd_(std::move(cmd)) {}
  ~BridgeResponder() override {
    // The members are copied out because `release` may run from the loop after this object is
    // gone. WebKit's objects are answered and released on the main thread, wherever the last
    // reference was dropped.
    auto* reply = reply_;
    auto* ctx = ctx_;
    const bool answered = answered_;
    auto release = [reply, ctx, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, "the call was dropped");
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    run_or_post(release);
  }
  void resolve(const std::string& value_json) override { finish(true, value_json); }
  void reject(const std::string& error) override { finish(false, error); }

 private:
  void finish(bool ok, const std::string& text) {
    // Captured in `run`, this reference keeps the responder alive until a queued answer has been
    // sent; otherwise the destructor could report the call as dropped first.
    auto self = std::static_pointer_cast<BridgeResponder>(shared_from_this_hack());
    auto run = [this, ok, text, keep = self] {
      // Tested on the main thread, where all answers meet, so two threads answering at once still
      // produce a single reply without a lock.
      if (answered_) return;
      answered_ = true;
      if (ok) {
        // The text has to be JSON; it becomes a value in the script context the call came from.
        JSCValue* v = jsc_value_new_from_json(ctx_, text.c_str());
        webkit_script_message_reply_return_value(reply_, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply_, text.c_str());
      }
      log::debug(kTarget, "bridge: reply sent", {{"window", window_}, {"cmd", cmd_}, {"ok", ok}});
    };
    run_or_post(run);
  }
  std::shared_ptr<PageResponder> shared_from_this_hack() { return self_.lock(); }

 public:
  // Set by on_message() right after construction, before the host can answer. It is weak because a
  // strong reference to itself would keep the responder from ever being destroyed.
  std::weak_ptr<PageResponder> self_;

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::string window_, cmd_;
  bool answered_ = false;  // main thread only
};

// Sends a stream of messages to the page under the id the page supplied with its call. The window
// is held weakly, so an open channel does not keep a closed window alive, and messages for a
// closed window or a replaced document are dropped silently.
class BridgeChannel : public PageChannel {
 public:
  BridgeChannel(GtkShell::Impl* shell, std::weak_ptr<GtkShell::Impl::Win> win, std::uint64_t generation, std::uint64_t id)
      : shell_(shell), win_(std::move(win)), generation_(generation), id_(id) {}
  void send(const std::string& message_json) override {
    // Captures copies and not `this`, as the channel may be released before a queued send runs.
    auto run = [win = win_, gen = generation_, call = channel_call(id_, message_json)] {
      auto w = win.lock();
      if (!w || !w->view || w->generation != gen) return;  // the page is gone
      // Goes past the held-event queue, unlike deliver(): the document that supplied the id is the
      // one still loaded.
      call_in_page(w->view, call);
    };
    run_or_post(run);
  }

 private:
  GtkShell::Impl* shell_;
  std::weak_ptr<GtkShell::Impl::Win> win_;
  std::uint64_t generation_, id_;
};

}  // namespace

// Entry point for calls from a page. The window, the page's address, the message type and the
// frame key are checked before the text is parsed, and each refusal is answered at once with an
// error. TRUE tells WebKit that the reply is taken care of here, now or later through the
// responder.
gboolean GtkShell::Impl::Win::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (!w->view) {
    webkit_script_message_reply_return_error_message(reply, "the window is gone");
    return TRUE;
  }
  // The window is the one whose content manager received the message; the page must be ours.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !is_app_page(uri)) {
    log::warn(kTarget, "bridge: call from a page outside the application refused",
              {{"window", w->desc.label}, {"uri", uri ? uri : ""}});
    webkit_script_message_reply_return_error_message(reply, kRefusedOrigin);
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid bridge message: expected a JSON string");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  const std::string text = raw ? raw : "";
  g_free(raw);
  // The init script hands the key to the top frame alone, so a message without it is refused even
  // though the page's address passed. What follows the key is the message itself.
  const auto body = message_after_key(text, w->bridge_key);
  if (!body) {
    log::warn(kTarget, "bridge: call from a frame other than the page's own refused", {{"window", w->desc.label}});
    webkit_script_message_reply_return_error_message(reply, kRefusedFrame);
    return TRUE;
  }
  auto msg = parse_page_message(*body);
  if (!msg) {
    webkit_script_message_reply_return_error_message(reply, msg.error().c_str());
    return TRUE;
  }
  // Handled here and not passed to the host. The held events go out in the order they came, and
  // since all of this is on the main thread, no newer event can slip in between.
  if (msg->cmd == kPageReadyCommand) {
    w->ready = true;
    while (!w->held.empty()) {
      call_in_page(w->view, w->held.front());
      w->held.pop_front();
    }
    // The ready call gets a null result, so the page's side of it completes too.
    JSCValue* v = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  // Copies the command name now, since the message is moved into the host's call below.
  auto responder = std::make_shared<BridgeResponder>(reply, jsc_value_get_context(value), w->desc.label, msg->cmd);
  responder->self_ = responder;
  std::shared_ptr<PageChannel> channel;
  // The present generation ties the channel to this document, and the weak pointer leaves the
  // window's lifetime to the map.
  if (msg->channel) channel = std::make_shared<BridgeChannel>(w->shell, w->weak_from_this(), w->generation, *msg->channel);
  if (w->shell->host)
    w->shell->host->call(w->desc.label, std::move(*msg), responder, std::move(channel));
  else
    responder->reject("command " + msg->cmd + " not found");
  return TRUE;
}

// Sends an event to a listening page or holds it for one that is not ready. With 4096 events held,
// a new one pushes out the oldest, so the count stays at 4096 and the page later receives the most
// recent ones in order. A window without a view gets nothing.
void GtkShell::Impl::deliver(Win& w, const PageCall& call) {
  if (!w.view) return;
  if (!w.ready) {
    if (w.held.size() >= kMaxHeldEvents) {
      if (!w.overflow_logged)
        log::warn(kTarget, "bridge: page does not listen yet, oldest held events dropped", {{"window", w.desc.label}});
      w.overflow_logged = true;
      w.held.pop_front();
    }
    w.held.push_back(call);
    return;
  }
  call_in_page(w.view, call);
}

// Delivers to every window when there is no target, else to the one with that label. An unknown
// label matches nothing and is not reported.
void GtkShell::Impl::emit_now(const std::optional<std::string>& target, const std::string& name, const std::string& payload) {
  const PageCall call = event_call(name, payload);
  for (auto& [label, w] : windows)
    if (!target || *target == label) deliver(*w, call);
}

// ---- the shell ----------------------------------------------------------------------------------

GtkShell::GtkShell(std::shared_ptr<PageHost> host) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  // From here on this thread counts as the main one, so the shell must be built on the thread that
  // will call run().
  g_main_thread = std::this_thread::get_id();
  icons::install();
  // GLib calls this from the main loop and not inside the signal handler, so it may log and
  // allocate. G_SOURCE_CONTINUE keeps the source installed: a second SIGTERM is caught and ignored
  // as a repeated request, instead of ending the process halfway through its shutdown.
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
}

GtkShell::~GtkShell() = default;

// On the main thread `fn` has finished when this returns. post_to_main() queues it even there, for
// work that must not run inside the caller.
void GtkShell::run_on_main(std::function<void()> fn) { run_or_post(std::move(fn)); }
void GtkShell::post_to_main(std::function<void()> fn) { post_to_loop(std::move(fn)); }

WindowPtr GtkShell::find_window(const std::string& label) {
  // Null stands both for an unknown label and for a call off the main thread; only the latter is
  // logged.
  return on_main<WindowPtr>([this, label]() -> WindowPtr {
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second;
  }, nullptr);
}

Result<WindowPtr> GtkShell::build_window(const WindowSpec& desc) {
  // The order of steps matters: the visual is chosen before the window is realized, the message
  // handler and script exist before the view, and the window is in the map before its page loads.
  // A label already in use is an error and leaves the existing window untouched.
  return on_main<Result<WindowPtr>>([this, desc]() -> Result<WindowPtr> {
    if (impl_->windows.count(desc.label)) return unexpected("a window labelled `" + desc.label + "` already exists");
    auto w = std::make_shared<Impl::Win>();
    w->shell = impl_.get();
    w->desc = desc;
    w->above = desc.always_on_top;

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!win) return unexpected(std::string("gtk_window_new failed"));
    w->window = win;
    gtk_window_set_title(GTK_WINDOW(win), desc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), desc.width, desc.height);
    GdkGeometry hints{};
    hints.min_width = desc.min_width;
    hints.min_height = desc.min_height;
    if (desc.min_width > 0 || desc.min_height > 0)
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(win), desc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), desc.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(win), desc.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), desc.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(win), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), desc.focus);
    if (!desc.maximizable) gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_NORMAL);
    if (desc.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    // A widget's visual has to be set before it is realized, which happens further down. A screen
    // without an RGBA visual costs only the transparency; the window is still built. App-paintable
    // stops GTK from filling the background with its theme.
    if (desc.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(win);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
      else log::warn(kTarget, "no RGBA visual: the overlay is drawn opaque", {{"window", desc.label}});
      gtk_widget_set_app_paintable(win, TRUE);
    }
    // For windows built after build_app_menu(); those already open got the accelerator there.
    if (!impl_->settings_item.empty()) impl_->add_settings_accel(win);

    // Handlers are registered before the view exists: pages call the bridge before they finish loading.
    w->ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kPageHandlerName, nullptr);
    // The part after `::` selects the registered handler, so it has to equal kPageHandlerName, or
    // no message arrives. The raw pointer stays good because on_destroy() disconnects this
    // handler.
    g_signal_connect(w->ucm, "script-message-with-reply-received::invoke", G_CALLBACK(Impl::Win::on_message), w.get());
    // Runs before the page's own scripts, so the bridge is there for their first call, and in the
    // top frame only, which keeps the key out of sub-frames.
    WebKitUserScript* script = webkit_user_script_new(init_script(w->bridge_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, script);
    webkit_user_script_unref(script);

    // Every window after the first shares the first one's web process (one process for both pages);
    // each keeps its own content manager, which is how the bridge tells the windows apart.
    const gboolean driven = impl_->automation ? TRUE : FALSE;
    // An opaque window's page is drawn in the web process's own software path, not through
    // accelerated compositing. Without a GPU driver (a virtual machine, a remote or headless display)
    // compositing runs on software GL, which under CPU load held a dialog's first frame back by up to
    // a second and more; drawn directly, the same dialogs show 10-20 ms after they are in the page,
    // and the pages have nothing (video, WebGL, 3D) that needs a GPU. A translucent window keeps
    // compositing: drawn directly onto a clear background, the parts of the page that move or change
    // left their old pixels behind. Given at construction: the page is set up with it before it
    // draws anything.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE, nullptr);
    if (!desc.transparent)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A related view also takes its web context from the other one, so web_context() is needed
    // only when no view exists. That can happen again after all windows were closed, and the same
    // context is then returned.
    if (WebKitWebView* related = impl_->any_view())
      w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                             "user-content-manager", w->ucm, "is-controlled-by-automation", driven,
                                             nullptr));
    else
      w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context(), "settings",
                                             settings, "user-content-manager", w->ucm, "is-controlled-by-automation",
                                             driven, nullptr));
    g_object_unref(settings);
    if (desc.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(Impl::Win::on_decide_policy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(Impl::Win::on_load_changed), w.get());
    // Connected after the view's default handler, so the log line comes once the view has drawn.
    g_signal_connect_after(w->view, "draw", G_CALLBACK(Impl::Win::on_draw), w.get());
    // The container takes over the view, so w->view is a borrowed pointer that ends with the
    // window.
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    g_signal_connect(win, "destroy", G_CALLBACK(Impl::Win::on_destroy), w.get());
    g_signal_connect(win, "window-state-event", G_CALLBACK(Impl::Win::on_state), w.get());
    // The X window exists from the start (also for a hidden window) so it can be placed and found.
    gtk_widget_realize(win);
    // Not maximizable: the window manager offers no maximize control; the application still may.
    if (!desc.maximizable)
      gdk_window_set_functions(gtk_widget_get_window(win), GdkWMFunction(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));

    // Entered before the load starts, so events emitted in the meantime can find the window.
    impl_->windows[desc.label] = w;
    webkit_web_view_load_uri(w->view, (std::string(app_identity::kOrigin) + "/" + desc.url).c_str());
    // A hidden window loads its page all the same. One that is visible but not meant to take the
    // focus is shown without being presented.
    if (desc.visible) {
      gtk_widget_show(win);
      if (desc.focus) gtk_window_present(GTK_WINDOW(win));
    }
    return WindowPtr(w);
  }, unexpected(std::string(kOffMain)));
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
  return on_main<Result<std::optional<Monitor>>>([]() -> Result<std::optional<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return unexpected(std::string("no display"));
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // A display may name no primary monitor; the first one then takes its place. The result is
    // empty only when no monitor can be had at all.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::optional<Monitor>();
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    const int s = gdk_monitor_get_scale_factor(m);
    return std::optional<Monitor>(Monitor{g.x * s, g.y * s, g.width * s, g.height * s, static_cast<double>(s)});
  }, unexpected(std::string(kOffMain)));
}

void GtkShell::emit(const std::optional<std::string>& target, const std::string& name, const std::string& payload) {
  // The strings are copied, so the caller may go on at once from any thread. The captured pointer
  // must still be valid when a queued emit runs.
  run_on_main([impl = impl_.get(), target, name, payload] { impl->emit_now(target, name, payload); });
}

Status GtkShell::build_tray(bool recording) {
#ifdef TULOR_HAVE_APPINDICATOR
  return on_main<Status>([this, recording]() -> Status {
    // A second call keeps the existing tray and ignores `recording`; tray_set_icon() is the way to
    // change the picture.
    if (impl_->tray) return ok();
    // The pictures are found by name in the icon themes (icons.hpp). No icon theme path is given
    // to the indicator: without a tray host its fallback reads past the end of the theme's search
    // path whenever one is set.
    AppIndicator* ind = app_indicator_new("tulor-tray", recording ? icons::kTrayRecording : icons::kTrayIdle,
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ind) return fail("app_indicator_new failed");
    app_indicator_set_title(ind, app_identity::kProductName);
    GtkWidget* menu = gtk_menu_new();
    // The item carries its own copy of the id, freed together with it, because the callback runs
    // long after this function has returned. The handler is looked up at each click, so
    // set_handlers() may come after build_tray().
    auto item = [&](const char* text, const char* id) {
      GtkWidget* mi = gtk_menu_item_new_with_label(text);
      g_object_set_data_full(G_OBJECT(mi), "tulor-id", g_strdup(id), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tulor-id"));
                         if (impl->handlers.tray_menu && id) impl->handlers.tray_menu(id);
                       }),
                       impl_.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      return mi;
    };
    GtkWidget* open = item("Открыть", "tray_open");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    item("Выход", "tray_quit");
    // GTK 3 widgets start hidden; without this the menu would have no visible items.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(ind, GTK_MENU(menu));
    // The indicator protocol shows the menu on a click; the secondary (middle) click opens home.
    app_indicator_set_secondary_activate_target(ind, open);
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    impl_->tray = ind;
    impl_->tray_visible = true;
    return ok();
  }, fail(kOffMain));
#else
  return fail("built without tray support");
#endif
}

bool GtkShell::has_tray() {
#ifdef TULOR_HAVE_APPINDICATOR
  return on_main<bool>([this] { return impl_->tray != nullptr; }, false);
#else
  return false;
#endif
}

Status GtkShell::tray_set_icon(bool recording) {
#ifdef TULOR_HAVE_APPINDICATOR
  return on_main<Status>([this, recording]() -> Status {
    if (!impl_->tray) return fail("no tray");
    app_indicator_set_icon_full(impl_->tray, recording ? icons::kTrayRecording : icons::kTrayIdle,
                                recording ? "recording" : "idle");
    return ok();
  }, fail(kOffMain));
#else
  return fail("no tray");
#endif
}

Status GtkShell::tray_set_tooltip(const std::string& tooltip) {
#ifdef TULOR_HAVE_APPINDICATOR
  return on_main<Status>([this, tooltip]() -> Status {
    if (!impl_->tray) return fail("no tray");
    // The indicator's title carries the tooltip text and replaces the product name given in
    // build_tray().
    app_indicator_set_title(impl_->tray, tooltip.c_str());
    return ok();
  }, fail(kOffMain));
#else
  return fail("no tray");
#endif
}

Status GtkShell::tray_set_visible(bool visible) {
#ifdef TULOR_HAVE_APPINDICATOR
  return on_main<Status>([this, visible]() -> Status {
    if (!impl_->tray) return fail("no tray");
    // Passive hides the icon but keeps the indicator, so has_tray() stays true and the icon can be
    // shown again.
    app_indicator_set_status(impl_->tray, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    impl_->tray_visible = visible;
    return ok();
  }, fail(kOffMain));
#else
  return fail("no tray");
#endif
}

Status GtkShell::build_app_menu(const std::string& settings_item_id) {
  // No global menu bar here: the settings item is the Ctrl+, accelerator of every window.
  return on_main<Status>([this, settings_item_id]() -> Status {
    // Only the first call adds accelerators to the windows already open. A later call just changes
    // the id, which the accelerators read when pressed; adding them again would connect the same
    // key twice.
    const bool first = impl_->settings_item.empty();
    impl_->settings_item = settings_item_id;
    if (first)
      for (auto& [label, w] : impl_->windows)
        if (w->window) impl_->add_settings_accel(w->window);
    return ok();
  }, fail(kOffMain));
}

Status GtkShell::register_recall_shortcut() {
#ifdef TULOR_HAVE_KEYBINDER
  return on_main<Status>([this]() -> Status {
    // Static, so keybinder is initialized once per process even if the shortcut is registered
    // again.
    static bool inited = false;
    if (!inited) {
      keybinder_init();
      inited = true;
    }
    const gboolean bound = keybinder_bind(
        "<Ctrl>Return",
        +[](const char*, void* data) {
          auto* impl = static_cast<Impl*>(data);
          // Presses are the only state reported through this path. The handler is looked up at
          // each press, so it may be set after the binding.
          if (impl->handlers.shortcut) impl->handlers.shortcut(ShortcutState::Pressed);
        },
        impl_.get());
    if (!bound) return fail("the key combination is taken by another program");
    return ok();
  }, fail(kOffMain));
#else
  return fail("built without global shortcut support");
#endif
}

void GtkShell::request_exit(int code) {
  run_on_main([this, code] {
    // The first request fixes the exit code. The flag is set before anything is queued, so a
    // request that arrives while on_exit is still at work does not start it a second time.
    if (impl_->exiting) return;
    impl_->exiting = true;
    impl_->exit_code = code;
    log::info(kTarget, "exit requested", {{"code", code}});
    // Runs from the loop, never inside the caller (a command or a signal handler).
    post_to_loop([this] {
      // The loop keeps running until the handler calls the function it is given, so replies and
      // events queued during the shutdown are still delivered.
      if (impl_->on_exit)
        impl_->on_exit([] { gtk_main_quit(); });
      else
        gtk_main_quit();
    });
  });
}

void GtkShell::request_restart() {
  run_on_main([this] {
    // Tested before `restart` is set, so a plain exit already under way does not turn into a
    // restart. request_exit() then runs at once, as this is the main thread.
    if (impl_->exiting) return;
    impl_->restart = true;
    request_exit(0);
  });
}

void GtkShell::set_handlers(Handlers handlers) {
  // From another thread this is queued, so the new handlers may take effect only after the call
  // has returned.
  run_on_main([this, h = std::move(handlers)]() mutable { impl_->handlers = std::move(h); });
}

void GtkShell::watch_single_instance(SingleInstance* instance, std::function<void()> on_second) {
  impl_->instance = instance;
  impl_->on_second = std::move(on_second);
  // Without an instance, or with one that is not listening, there is nothing to watch.
  if (!instance || instance->listen_fd() < 0) return;
  g_unix_fd_add(instance->listen_fd(), G_IO_IN, +[](gint, GIOCondition, gpointer data) -> gboolean {
    auto* impl = static_cast<Impl*>(data);
    std::vector<std::string> args;
    // One wake-up may stand for several waiting connections, so all of them are accepted;
    // on_second runs once for each.
    while (impl->instance && impl->instance->accept_one(&args)) {
      log::info(kTarget, "second instance: handed over", {{"args", static_cast<std::uint64_t>(args.size())}});
      if (impl->on_second) impl->on_second();
    }
    return G_SOURCE_CONTINUE;
  }, impl_.get());
}

bool GtkShell::allow_automation() {
#ifdef TULOR_AUTOMATION
  return on_main<bool>([this] {
    // A repeated call reports success without connecting the signal a second time. The first call
    // must come before build_window(), which passes the flag to each view at construction.
    if (impl_->automation) return true;
    if (!impl_->windows.empty()) return false;  // views already built cannot be driven
    WebKitWebContext* ctx = impl_->web_context();
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(Impl::on_automation_started), impl_.get());
    impl_->automation = true;
    return true;
  }, false);
#else
  return false;
#endif
}

void* GtkShell::native_tray() {
#ifdef TULOR_HAVE_APPINDICATOR
  return on_main<void*>([this]() -> void* { return impl_->tray; }, nullptr);
#else
  return nullptr;
#endif
}

void* GtkShell::native_web_view(const std::string& label) {
  return on_main<void*>([this, label]() -> void* {
    auto it = impl_->windows.find(label);
    // A borrowed pointer, good until the window is destroyed; it must not be unreferenced by the
    // caller.
    return it == impl_->windows.end() ? nullptr : it->second->view;
  }, nullptr);
}

// Call it before the first view is built: a web process that is already running keeps the
// environment it started with.
void set_web_process_environment() {
  // Read by WebKit in the web process it starts, which inherits this environment. A value the user
  // set (WebKit's own debugging switch) is kept.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", /*overwrite=*/0);
}

Result<std::unique_ptr<GtkShell>, std::string> make_gtk_shell(std::shared_ptr<PageHost> host,
                                                              const std::string& program_name,
                                                              const std::string& application_name) {
  route_glib_logs();  // before GTK starts: its first messages go through our logger too
  // Set before any window is built, because web_context() names its data and cache directories
  // after it.
  g_set_prgname(program_name.c_str());
  g_set_application_name(application_name.c_str());
  // Unlike gtk_init(), this returns when no display can be opened, so the caller gets an error
  // instead of the process ending.
  if (!gtk_init_check(nullptr, nullptr)) return unexpected(std::string("cannot open the display"));
  return std::make_unique<GtkShell>(std::move(host));
}

int GtkShell::run(std::function<void(std::function<void()> quit)> on_exit_requested) {
  // Stored before the loop starts. An exit requested earlier is still waiting in the queue, so it
  // too finds this handler.
  impl_->on_exit = std::move(on_exit_requested);
  gtk_main();
  // -1 asks the caller for a restart, so it cannot also serve as an ordinary exit code.
  return impl_->restart ? -1 : impl_->exit_code;
}

}  // namespace tulor::shell

#pragma once
// The desktop shell as the application logic sees it: windows by label, their web views, events to
// the pages, the tray, the global shortcut and the process exit. Two implementations: the GTK 3 +
// WebKitGTK one (gtk_shell.cpp) and the in-memory fake that tests drive (tests/fakes/fake_shell.hpp).
// Calls are made on the main thread (the GTK implementation refuses other threads at once, never
// making them wait); other threads post with `post_to_main` or await rt::run_on_main (the runtime's
// main-thread poster is this shell's `post_to_main`).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tulor::shell {

using Status = Result<void, std::string>;

inline Status ok() { return {}; }
inline Status fail(std::string e) { return unexpected(std::move(e)); }

struct Monitor {
  int x = 0, y = 0;           // physical pixels
  int width = 0, height = 0;  // physical pixels
  double scale = 1.0;
};

struct Size {
  int width = 0, height = 0;
};

struct Position {
  int x = 0, y = 0;
};

/// How a window is built. Sizes are logical pixels.
struct WindowSpec {
  std::string label;
  std::string url;  // page of the asset table, "index.html" or "home.html"
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool visible = true;
  bool focus = true;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool always_on_top = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool center = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Status set_resizable(bool resizable) = 0;
  virtual Status set_position(int x, int y) = 0;  // physical pixels, outer frame
  virtual Status set_size(int width, int height) = 0;  // logical inner size
  virtual Status set_physical_size(int width, int height) = 0;  // inner size in physical pixels
  virtual Status set_always_on_top(bool on) = 0;
  virtual Result<Size> outer_size() = 0;  // physical pixels
  virtual Result<Size> inner_size() = 0;  // physical pixels
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<Position> outer_position() = 0;  // physical pixels, top-left of the frame
  virtual Result<Position> inner_position() = 0;  // physical pixels, top-left of the content
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_always_on_top() = 0;
  virtual Status set_content_protected(bool on) = 0;
  virtual Status set_visible_on_all_workspaces(bool on) = 0;
  virtual Status set_skip_taskbar(bool on) = 0;
  virtual Status start_dragging() = 0;
  virtual Status close() = 0;    // asks the window to close (as the user would)
  virtual Status destroy() = 0;  // removes it at once
};

using WindowPtr = std::shared_ptr<Window>;

/// Rules every shell applies alike, so that the fake refuses what the real one refuses.
/// `maximize`: a window that is not resizable cannot be maximized (window managers keep its size).
/// `WindowSpec::maximizable` only takes the window manager's own maximize control away; the
/// application may still maximize the window.
Status check_maximize(bool resizable);
/// `set_focus`: a hidden window cannot take the focus.
Status check_focus(bool visible);
/// Any operation on a window that was destroyed.
std::string destroyed_text(const std::string& label);

enum class TrayIconEvent { LeftRelease, LeftPress, RightClick, MiddleClick, DoubleClick, Enter, Move, Leave };
enum class ShortcutState { Pressed, Released };

/// Handlers the application gives the shell; each runs on the main thread.
struct Handlers {
  std::function<void(TrayIconEvent)> tray_icon;
  std::function<void(const std::string& item_id)> tray_menu;
  std::function<void(const std::string& item_id)> app_menu;
  std::function<void(ShortcutState)> shortcut;
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual WindowPtr find_window(const std::string& label) = 0;
  virtual Result<WindowPtr> build_window(const WindowSpec& desc) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  /// Delivers an event to one window (`target`) or all; safe from any thread; in order per window.
  virtual void emit(const std::optional<std::string>& target, const std::string& name, const std::string& payload_json) = 0;

  // Tray "tulor-tray".
  virtual Status build_tray(bool recording) = 0;
  virtual bool has_tray() = 0;
  virtual Status tray_set_icon(bool recording) = 0;
  virtual Status tray_set_tooltip(const std::string& tooltip) = 0;
  virtual Status tray_set_visible(bool visible) = 0;

  /// Application menu with the settings item; the menu handler receives its id.
  virtual Status build_app_menu(const std::string& settings_item_id) = 0;
  /// Registers "Ctrl+Enter".
  virtual Status register_recall_shortcut() = 0;

  /// Asks the main loop to end with `code` after the exit path has run.
  virtual void request_exit(int code) = 0;
  /// Ends the process through the exit path and starts it again.
  virtual void request_restart() = 0;

  virtual void set_handlers(Handlers handlers) = 0;

  /// Runs `fn` on the main thread: at once when called there, else queued like `post_to_main`
  /// (not awaited).
  virtual void run_on_main(std::function<void()> fn) = 0;
  /// Queues `fn` onto the main loop, from any thread; never runs it inside the caller.
  virtual void post_to_main(std::function<void()> fn) = 0;
};

}  // namespace tulor::shell

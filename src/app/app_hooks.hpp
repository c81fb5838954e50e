#pragma once
// What the services outside the shell need of the desktop shell, filled in by the composition root
// and handed to the modules in Services (tests give their own). Every hook may be empty: callers treat an empty
// hook as "not available" and carry on.
#include <functional>
#include <string>
#include <vector>

namespace tulor::app {

struct Hooks {
  /// Minimizes the window with this label (sign-in hides `home` while the browser is in front).
  std::function<void(const std::string& label)> minimize_window;
  /// Un-minimizes, shows and focuses the window with this label.
  std::function<void(const std::string& label)> restore_window;
  /// Native (X11) ids of the application's own visible windows, for screenshots that leave them out.
  /// Runs on the main thread: callers elsewhere await it through rt::run_on_main.
  std::function<std::vector<unsigned long>()> own_native_windows;
  /// Opens a URL in the system browser (argument list, never a shell). False when it could not start.
  std::function<bool(const std::string& url)> open_url;
  /// Restarts the application through the ordinary exit path (after an installed update); called on
  /// the main thread, once app::restart_when_idle lets it.
  std::function<void()> restart;
  /// Switches the tray icon between recording and idle (the home window's tray).
  std::function<void(bool recording)> set_tray_recording;
};

}  // namespace tulor::app

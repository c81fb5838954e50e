#pragma once
// The real shell: GTK 3 windows, one WebKitGTK web view each, pages served from the "tulor" scheme
// by the page host, the bridge, the tray (ayatana indicator), the recall shortcut (keybinder),
// SIGTERM/SIGINT and the main loop. Create and use it on the main thread: its windows and queries
// refuse calls from other threads (which reach it through post_to_main or rt::run_on_main).
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/shell/page_host.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/single_instance.hpp"

namespace tulor::shell {

class GtkShell : public Shell {
 public:
  /// gtk_init must have run. The pages' files, calls
  /// and links go to `host`; without one, nothing is served, calls are refused as unknown commands
  /// and no link opens.
  explicit GtkShell(std::shared_ptr<PageHost> host = nullptr);
  ~GtkShell() override;

  WindowPtr find_window(const std::string& label) override;
  Result<WindowPtr> build_window(const WindowSpec& desc) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  void emit(const std::optional<std::string>& target, const std::string& name, const std::string& payload) override;
  Status build_tray(bool recording) override;
  bool has_tray() override;
  Status tray_set_icon(bool recording) override;
  Status tray_set_tooltip(const std::string& tooltip) override;
  Status tray_set_visible(bool visible) override;
  Status build_app_menu(const std::string& settings_item_id) override;
  Status register_recall_shortcut() override;
  void request_exit(int code) override;
  void request_restart() override;
  void set_handlers(Handlers handlers) override;
  void run_on_main(std::function<void()> fn) override;
  void post_to_main(std::function<void()> fn) override;

  /// Watches the single-instance socket; `on_second` runs on the main thread per hand-over.
  void watch_single_instance(SingleInstance* instance, std::function<void()> on_second);
  /// Lets WebDriver drive the pages (builds with TULOR_AUTOMATION only; call before any window is
  /// built). False when this build cannot, or windows exist already.
  bool allow_automation();
  /// The window's WebKitWebView (diagnostics and tests); null when there is no such window.
  void* native_web_view(const std::string& label);
  /// The tray's AppIndicator (tests); null before build_tray or without tray support.
  void* native_tray();
  /// Runs the main loop until an exit request has gone through the exit path; returns its code.
  /// `on_exit_requested` runs on the main thread at the first exit request and calls the `quit` it
  /// is given (on the main thread, at once or later) to end the loop; the loop runs on meanwhile.
  int run(std::function<void(std::function<void()> quit)> on_exit_requested);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Sets, in this process's environment, how the web process it starts is to draw, unless the user's
/// environment says otherwise: its pages are painted on the CPU rather than through GL. Without a GPU
/// driver (a virtual machine, a remote or headless display) GL is Mesa's software renderer, and
/// painting through it took ~35-70 MiB more of the web process's memory during a meeting than
/// painting on the CPU, for the same pixels; with a GPU, the overlay's few small surfaces cost the
/// CPU little to paint. Call it first thing in the process, before any other thread runs: it writes
/// the environment.
void set_web_process_environment();

/// Starts the toolkit on this thread, which becomes the main thread: GLib's messages go through our
/// logger from the first one on, the program and application names are set, the display is opened.
/// Then builds the shell on it. Fails (with the reason) when the display cannot be opened.
Result<std::unique_ptr<GtkShell>, std::string> make_gtk_shell(std::shared_ptr<PageHost> host,
                                                              const std::string& program_name,
                                                              const std::string& application_name);

/// The X11 ids of this process's visible top-level windows (main thread).
std::vector<unsigned long> own_visible_x11_windows();

}  // namespace tulor::shell

#pragma once
// In-memory shell for tests: windows with their flags, recorded events, tray and exit requests, and
// failures injected per operation ("show", "hide", "set_position", ...). Window operations follow
// the rules of shell.hpp that the real shell applies (maximize, focus, destroyed windows).
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/shell/shell.hpp"

namespace tulor::shell {

class FakeShell;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeShell& shell, WindowSpec desc);

  std::string label() const override { return desc.label; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status minimize() override;
  Status unminimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Status set_resizable(bool on) override;
  Status set_position(int x, int y) override;
  Status set_size(int w, int h) override;
  Status set_always_on_top(bool on) override;
  Result<Size> outer_size() override;
  Result<Size> inner_size() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Status set_physical_size(int w, int h) override;
  Result<Position> outer_position() override;
  Result<Position> inner_position() override;
  Result<bool> is_focused() override;
  Result<bool> is_always_on_top() override;
  Status set_content_protected(bool on) override;
  Status set_visible_on_all_workspaces(bool on) override;
  Status set_skip_taskbar(bool on) override;
  Status start_dragging() override;
  Status close() override;
  Status destroy() override;

  WindowSpec desc;
  bool visible = false, minimized = false, maximized = false, focused = false;
  bool resizable = true, always_on_top = false;
  bool content_protected = false, all_workspaces = false, skip_taskbar = false;
  int x = 0, y = 0;      // physical outer position
  Size size{};  // physical outer size (a logical set_size is scaled by the monitor's factor)
  std::optional<Monitor> monitor;

 private:
  Status op(const std::string& name);
  std::optional<std::string> gone() const;
  FakeShell& shell_;
};

class FakeShell : public Shell {
 public:
  struct Event {
    std::optional<std::string> target;
    std::string name;
    std::string payload;
  };

  WindowPtr find_window(const std::string& label) override;
  Result<WindowPtr> build_window(const WindowSpec& desc) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  void emit(const std::optional<std::string>& target, const std::string& name, const std::string& payload) override;
  Status build_tray(bool recording) override;
  bool has_tray() override { return tray_built; }
  Status tray_set_icon(bool recording) override;
  Status tray_set_tooltip(const std::string& tooltip) override;
  Status tray_set_visible(bool visible) override;
  Status build_app_menu(const std::string& settings_item_id) override;
  Status register_recall_shortcut() override;
  void request_exit(int code) override;
  void request_restart() override;
  void set_handlers(Handlers h) override { handlers = std::move(h); }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void post_to_main(std::function<void()> fn) override { fn(); }

  std::shared_ptr<FakeWindow> window(const std::string& label);
  /// Adds a window as the configuration would create it (no operation is recorded).
  std::shared_ptr<FakeWindow> add_window(const WindowSpec& desc, bool visible);
  /// Makes `op` fail with `error` ("show", "main:show" for one window, "build:home", "tray", ...).
  void fail(const std::string& op, const std::string& error = "injected failure");
  std::optional<std::string> failure(const std::string& op);
  void clear_failures();
  void record(const std::string& what);
  std::vector<std::string> ops();
  std::vector<Event> events();
  void clear_records();

  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::optional<Monitor> primary = Monitor{0, 0, 1920, 1080, 1.0};
  bool tray_built = false, tray_visible = true, tray_recording = false;
  std::string tray_tooltip;
  bool menu_built = false, shortcut_registered = false;
  std::vector<int> exit_requests;
  int restart_requests = 0;
  Handlers handlers;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> ops_;
  std::vector<Event> events_;
};

}  // namespace tulor::shell

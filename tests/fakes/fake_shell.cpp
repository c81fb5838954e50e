/*
 * Simulates a desktop shell in memory, so that tests can read back what was asked of it. A window
 * call that changes something goes through op(), which logs it, refuses it for a destroyed window
 * and looks up injected failures; the state changes only after that succeeds. The getters skip the
 * log. Windows live in the shell's map, and being in it is what makes a window alive. The log, the
 * events and the failures share one mutex, which the small helpers take for themselves.
 */
#include "fakes/fake_shell.hpp"

namespace tulor::shell {

FakeWindow::FakeWindow(FakeShell& shell, WindowSpec s) : desc(std::move(s)), shell_(shell) {
  resizable = desc.resizable;
  always_on_top = desc.always_on_top;
  content_protected = desc.content_protected;
  skip_taskbar = desc.skip_taskbar;
  size = Size{desc.width, desc.height};
}

// The shell's rules come first, as on the real shell: a destroyed window refuses everything.
std::optional<std::string> FakeWindow::gone() const {
  // Compares the pointer as well as the label: after a second add_window() for "main" the old
  // handle is refused, although the label is found again.
  auto it = shell_.windows.find(desc.label);
  if (it == shell_.windows.end() || it->second.get() != this) return destroyed_text(desc.label);
  return std::nullopt;
}

// Logs before any check, so refused and failed calls show up in ops() too. A failure set for one
// window is looked up before one for all windows: "main:show" wins over "show".
Status FakeWindow::op(const std::string& name) {
  shell_.record(desc.label + ":" + name);
  if (auto e = gone()) return ::tulor::shell::fail(*e);
  if (auto e = shell_.failure(desc.label + ":" + name)) return ::tulor::shell::fail(*e);
  if (auto e = shell_.failure(name)) return ::tulor::shell::fail(*e);
  return ok();
}

Status FakeWindow::show() {
  auto r = op("show");
  if (r) visible = true;
  return r;
}
Status FakeWindow::hide() {
  auto r = op("hide");
  if (r) visible = false;
  return r;
}
Status FakeWindow::set_focus() {
  auto r = op("focus");
  // Checked after op(), so an injected failure is reported ahead of the rule's own error. Other
  // windows keep their focused flag.
  if (r) r = check_focus(visible);
  if (r) focused = true;
  return r;
}
Status FakeWindow::minimize() {
  auto r = op("minimize");
  if (r) minimized = true;
  return r;
}
Status FakeWindow::unminimize() {
  auto r = op("unminimize");
  if (r) minimized = false;
  return r;
}
Status FakeWindow::maximize() {
  auto r = op("maximize");
  if (r) r = check_maximize(resizable);
  if (r) maximized = true;
  return r;
}
Status FakeWindow::unmaximize() {
  auto r = op("unmaximize");
  if (r) maximized = false;
  return r;
}
Result<bool> FakeWindow::is_visible() {
  if (auto e = gone()) return unexpected(*e);
  if (auto e = shell_.failure(desc.label + ":is_visible")) return unexpected(*e);
  return visible;
}
Result<bool> FakeWindow::is_minimized() {
  if (auto e = gone()) return unexpected(*e);
  if (auto e = shell_.failure(desc.label + ":is_minimized")) return unexpected(*e);
  return minimized;
}
Result<bool> FakeWindow::is_maximized() {
  if (auto e = gone()) return unexpected(*e);
  if (auto e = shell_.failure(desc.label + ":is_maximized")) return unexpected(*e);
  return maximized;
}
Status FakeWindow::set_resizable(bool on) {
  auto r = op("set_resizable");
  if (r) resizable = on;
  return r;
}
Status FakeWindow::set_position(int nx, int ny) {
  auto r = op("set_position(" + std::to_string(nx) + "," + std::to_string(ny) + ")");
  // op() was given the name with its coordinates, such as "set_position(10,20)", which a failure
  // set as "main:set_position" doesn't match; this second lookup finds it. It comes before the
  // assignment, so a failed move leaves x and y as they were.
  if (auto e = shell_.failure(desc.label + ":set_position")) return ::tulor::shell::fail(*e);
  if (r) {
    x = nx;
    y = ny;
  }
  return r;
}
Status FakeWindow::set_size(int w, int h) {
  auto r = op("set_size");
  // The arguments are logical, size is physical: 401 by 300 at scale 1.25 is stored as 501 by 375,
  // the fraction being cut off. Without a monitor the scale is 1.
  const double scale = monitor ? monitor->scale : 1.0;
  if (r) size = Size{static_cast<int>(w * scale), static_cast<int>(h * scale)};
  return r;
}
Status FakeWindow::set_physical_size(int w, int h) {
  auto r = op("set_physical_size(" + std::to_string(w) + "," + std::to_string(h) + ")");
  if (r) size = Size{w, h};
  return r;
}
Result<Position> FakeWindow::outer_position() {
  if (auto e = gone()) return unexpected(*e);
  if (auto e = shell_.failure(desc.label + ":outer_position")) return unexpected(*e);
  return Position{x, y};
}
Result<Position> FakeWindow::inner_position() {
  if (auto e = gone()) return unexpected(*e);
  return Position{x, y};
}
Result<bool> FakeWindow::is_focused() {
  if (auto e = gone()) return unexpected(*e);
  if (auto e = shell_.failure(desc.label + ":is_focused")) return unexpected(*e);
  // hide() leaves the focused flag set, so the visible test is what keeps a hidden window from
  // reporting focus; after show() it reports it again.
  return focused && visible;
}
Result<bool> FakeWindow::is_always_on_top() {
  if (auto e = gone()) return unexpected(*e);
  return always_on_top;
}
Status FakeWindow::set_always_on_top(bool on) {
  auto r = op("set_always_on_top");
  if (r) always_on_top = on;
  return r;
}
Result<Size> FakeWindow::outer_size() {
  if (auto e = gone()) return unexpected(*e);
  if (auto e = shell_.failure(desc.label + ":outer_size")) return unexpected(*e);
  return size;
}
Result<Size> FakeWindow::inner_size() {
  if (auto e = gone()) return unexpected(*e);
  return size;
}
Result<std::optional<Monitor>> FakeWindow::current_monitor() {
  if (auto e = gone()) return unexpected(*e);
  if (auto e = shell_.failure(desc.label + ":current_monitor")) return unexpected(*e);
  return monitor;
}
Status FakeWindow::set_content_protected(bool on) {
  auto r = op("set_content_protected");
  if (r) content_protected = on;
  return r;
}
Status FakeWindow::set_visible_on_all_workspaces(bool on) {
  auto r = op("set_visible_on_all_workspaces");
  if (r) all_workspaces = on;
  return r;
}
Status FakeWindow::set_skip_taskbar(bool on) {
  auto r = op("set_skip_taskbar");
  if (r) skip_taskbar = on;
  return r;
}
Status FakeWindow::start_dragging() { return op("start_dragging"); }
// Goes straight to destroy(), so the log shows "main:destroy" and a failure set for "close" has no
// effect.
Status FakeWindow::close() { return destroy(); }
Status FakeWindow::destroy() {
  auto r = op("destroy");
  // Only the shell's reference goes. Handles still held keep the object alive, and gone() makes
  // their later operations fail; a failed destroy leaves the window in the map.
  if (r) shell_.windows.erase(desc.label);
  return r;
}

WindowPtr FakeShell::find_window(const std::string& label) { return window(label); }

std::shared_ptr<FakeWindow> FakeShell::window(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

// An existing window with the same label is replaced in the map, which turns handles to it into
// destroyed ones.
std::shared_ptr<FakeWindow> FakeShell::add_window(const WindowSpec& desc, bool visible) {
  auto w = std::make_shared<FakeWindow>(*this, desc);
  w->visible = visible;
  windows[desc.label] = w;
  return w;
}

Result<WindowPtr> FakeShell::build_window(const WindowSpec& desc) {
  record("build:" + desc.label);
  if (auto e = failure("build:" + desc.label)) return unexpected(*e);
  auto w = add_window(desc, desc.visible);
  return WindowPtr(w);
}

Result<std::optional<Monitor>> FakeShell::primary_monitor() {
  if (auto e = failure("primary_monitor")) return unexpected(*e);
  return primary;
}

void FakeShell::emit(const std::optional<std::string>& target, const std::string& name, const std::string& payload) {
  // Takes the lock once for both lists and appends to ops_ directly, because record() would lock
  // the same non-recursive mutex a second time.
  std::lock_guard lock(mu_);
  events_.push_back(Event{target, name, payload});
  ops_.push_back("emit:" + name);
}

Status FakeShell::build_tray(bool recording) {
  record("tray:build");
  // The failure key is "tray", not the logged "tray:build"; the menu and the shortcut differ in
  // the same way. The qualified name is needed because the member fail() hides the free function.
  if (auto e = failure("tray")) return ::tulor::shell::fail(*e);
  tray_built = true;
  tray_recording = recording;
  tray_tooltip = "Тулор Ассистент";
  return ok();
}
Status FakeShell::tray_set_icon(bool recording) {
  record("tray:set_icon");
  if (auto e = failure("tray:set_icon")) return ::tulor::shell::fail(*e);
  tray_recording = recording;
  return ok();
}
Status FakeShell::tray_set_tooltip(const std::string& tooltip) {
  record("tray:set_tooltip");
  if (auto e = failure("tray:set_tooltip")) return ::tulor::shell::fail(*e);
  tray_tooltip = tooltip;
  return ok();
}
Status FakeShell::tray_set_visible(bool visible) {
  record("tray:set_visible");
  if (auto e = failure("tray:set_visible")) return ::tulor::shell::fail(*e);
  tray_visible = visible;
  return ok();
}
Status FakeShell::build_app_menu(const std::string&) {
  record("menu:build");
  if (auto e = failure("menu")) return ::tulor::shell::fail(*e);
  menu_built = true;
  return ok();
}
Status FakeShell::register_recall_shortcut() {
  record("shortcut:register");
  if (auto e = failure("shortcut")) return ::tulor::shell::fail(*e);
  shortcut_registered = true;
  return ok();
}
void FakeShell::request_exit(int code) {
  record("exit:" + std::to_string(code));
  exit_requests.push_back(code);
}
void FakeShell::request_restart() {
  record("restart");
  ++restart_requests;
}

void FakeShell::fail(const std::string& op, const std::string& error) {
  std::lock_guard lock(mu_);
  // Stays in force for later calls until clear_failures(); a second fail() for the same op
  // replaces the text.
  failures_[op] = error;
}
std::optional<std::string> FakeShell::failure(const std::string& op) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}
void FakeShell::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}
void FakeShell::record(const std::string& what) {
  std::lock_guard lock(mu_);
  ops_.push_back(what);
}
std::vector<std::string> FakeShell::ops() {
  std::lock_guard lock(mu_);
  return ops_;
}
std::vector<FakeShell::Event> FakeShell::events() {
  std::lock_guard lock(mu_);
  return events_;
}
void FakeShell::clear_records() {
  std::lock_guard lock(mu_);
  ops_.clear();
  events_.clear();
}

}  // namespace tulor::shell

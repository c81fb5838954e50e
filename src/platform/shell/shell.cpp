#include "platform/shell/shell.hpp"

#include <atomic>

namespace tulor::shell {

namespace {
std::atomic<Shell*> g_current{nullptr};
}

Shell* current() { return g_current.load(); }
void set_current(Shell* s) { g_current.store(s); }

Status check_maximize(bool resizable) {
  if (!resizable) return fail("window is not resizable");
  return ok();
}

Status check_focus(bool visible) {
  if (!visible) return fail("window is not visible");
  return ok();
}

std::string destroyed_text(const std::string& label) { return "window `" + label + "` was destroyed"; }

}  // namespace tulor::shell

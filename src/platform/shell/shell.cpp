/*
 * Holds the refusal checks and the destroyed-window text, which depend only on their arguments and
 * touch no window.
 */
#include "platform/shell/shell.hpp"

namespace tulor::shell {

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

/*
 * Brings up the desktop parts of the application through the shell in a fixed order, then hands
 * the listed tasks to the runtime. A failed menu, hiding, shortcut or tray step is logged and the
 * next one still runs. The stored hiding flag is read once and serves both the windows and the
 * shared state.
 */
#include "root/setup.hpp"

#include "core/log.hpp"
#include "home/home_window.hpp"
#include "platform/shell/shell.hpp"
#include "stealth/stealth.hpp"

namespace tulor::root {

constexpr std::string_view kTarget = "tulor_assistant_lib::root";

void setup_app(const app::Services& services, const std::vector<root::StartupTask>& tasks) {
  auto* sh = services.shell;
  // Without a shell the start-up tasks are not started either, since this return comes before
  // their loop.
  if (!sh) return;

  // Application menu.
  if (auto r = sh->build_app_menu(home::kSettingsItemId); !r)
    log::warn(kTarget, "application menu build failed (non-fatal)", {{"error", r.error()}});

  // Capture hiding.
  const bool hidden = stealth::load_stealth_state();
  if (auto r = stealth::apply_stealth(sh, hidden); !r)
    log::warn(kTarget, "stealth: initial apply failed (non-fatal)", {{"error", r.error()}});
  if (services.state) services.state->stealth_enabled = hidden;

  // Recall shortcut.
  if (auto r = sh->register_recall_shortcut(); r)
    log::info(kTarget, "global-shortcut registered for recall", {{"shortcut", "Ctrl+Enter"}});
  else
    log::warn(kTarget, "global-shortcut registration failed (non-fatal)", {{"error", r.error()}, {"shortcut", "Ctrl+Enter"}});

  // Tray: shown whatever capture hiding says (the way back to hidden or minimised windows).
  if (auto r = sh->build_tray(false); !r) log::warn(kTarget, "tray: build failed (non-fatal)", {{"error", r.error()}});

  // Home window.
  home::recover_home_window(sh);

  // Start-up tasks.
  for (const auto& task : tasks) rt::detach(*services.runtime, task.run(), task.name);
}

}  // namespace tulor::root

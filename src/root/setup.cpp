#include "root/setup.hpp"

#include "core/log.hpp"
#include "app/app_registry.hpp"
#include "home/home_window.hpp"
#include "platform/shell/shell.hpp"
#include "stealth/stealth.hpp"

namespace tulor::root {

void setup_app(const std::string& session_id, const std::vector<root::StartupTask>& tasks) {
  auto* sh = shell::current();
  if (!sh) return;

  // 1. Application menu.
  if (auto r = sh->build_app_menu(home::kSettingsItemId); !r)
    log::warn(log::kLib, "macOS application menu build failed (non-fatal)", {{"error", r.error()}});

  // 2. Shared state.
  auto state = app::AppState::create();
  app::set_state(state);
  app::set_session_id(session_id);

  // 3. Capture hiding.
  const bool hidden = stealth::load_stealth_state();
  if (auto r = stealth::apply_stealth(hidden); !r)
    log::warn(log::kLib, "stealth: initial apply failed (non-fatal)", {{"error", r.error()}});
  state->lock()->stealth_enabled = hidden;

  // 4. Recall shortcut.
  if (auto r = sh->register_recall_shortcut(); r)
    log::info(log::kLib, "global-shortcut registered for recall", {{"shortcut", "Ctrl+Enter"}});
  else
    log::warn(log::kLib, "global-shortcut registration failed (non-fatal)", {{"error", r.error()}, {"shortcut", "Ctrl+Enter"}});

  // 5. Tray: shown whatever capture hiding says (the way back to hidden or minimised windows).
  if (auto r = sh->build_tray(false); !r) log::warn(log::kLib, "tray: build failed (non-fatal)", {{"error", r.error()}});

  // 6. Home window.
  home::recover_home_window();

  // 7. Start-up tasks.
  for (const auto& task : tasks) rt::detach(task.run(), task.name);
}

}  // namespace tulor::root

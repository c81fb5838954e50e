/*
 * Brings the home window back and ties tray, menu, shortcut and second-launch events to that. The
 * recall shortcut recovers home only outside a meeting; during one it toggles the "main" window
 * and keeps overlay_parked in the shared meeting state in step with it. Shell failures are logged
 * and go no further.
 */
#include "home/home_window.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "config/app_config.hpp"
#include "stealth/stealth.hpp"

namespace tulor::home {

constexpr std::string_view kTarget = "tulor_assistant_lib::home";

shell::WindowSpec home_window_spec() {
  shell::WindowSpec s;
  s.label = "home";
  s.url = "home.html";
  s.title = config::kProductName;
  s.width = 1100;
  s.height = 720;
  s.min_width = 800;
  s.min_height = 560;
  s.visible = true;
  s.resizable = true;
  s.maximizable = true;
  s.decorations = true;
  s.transparent = false;
  s.always_on_top = false;
  // Protection is on from the moment of building; recover_home_window then applies the stored
  // stealth setting.
  s.content_protected = true;
  s.center = true;
  return s;
}

void recover_home_window(shell::Shell* sh) {
  if (!sh) return;
  auto w = sh->find_window("home");
  if (!w) {
    auto built = sh->build_window(home_window_spec());
    if (built) {
      w = *built;
    } else {
      // A failed build is not final: if the window can be found by now, it is used and recovery
      // goes on.
      w = sh->find_window("home");
      if (!w) {
        log::error(kTarget, "home window build failed", {{"error", built.error()}});
        return;
      }
    }
  }
  // Each step from here on only logs its failure, so a refused unminimize does not keep the window
  // from being shown.
  if (auto r = w->unminimize(); !r) log::warn(kTarget, "home recovery: unminimize failed", {{"error", r.error()}});
  if (auto r = w->show(); !r) log::warn(kTarget, "home recovery: show failed", {{"error", r.error()}});
  const bool enabled = stealth::load_stealth_state();
  if (auto again = sh->find_window("home"))
    if (auto r = stealth::apply_stealth_to_window(*again, enabled); !r)
      log::warn(kTarget, "home recovery: window stealth apply failed (non-fatal)", {{"error", r.error()}});
  if (auto r = w->set_focus(); !r) log::debug(kTarget, "home recovery: focus not granted", {{"error", r.error()}});
}

void set_tray_recording(rt::Runtime& runtime, shell::Shell* sh, bool recording) {
  if (!sh) return;
  // The queued task holds the raw pointer, so the shell must outlive it. The tray is checked when
  // the task runs, not when it is queued.
  runtime.post_to_main([sh, recording] {
    if (!sh->has_tray()) return;
    if (auto r = sh->tray_set_icon(recording); !r)
      log::warn(kTarget, "tray: set_icon failed", {{"error", r.error()}, {"recording", recording}});
    const std::string tip = recording ? "Тулор Ассистент — идёт запись" : "Тулор Ассистент";
    if (auto r = sh->tray_set_tooltip(tip); !r) log::warn(kTarget, "tray: set_tooltip failed", {{"error", r.error()}});
  });
}

void on_tray_icon_event(shell::Shell* sh, shell::TrayIconEvent event) {
  if (event == shell::TrayIconEvent::LeftRelease) recover_home_window(sh);
}

void on_tray_menu_event(shell::Shell* sh, const std::string& id) {
  if (id == "tray_open") {
    recover_home_window(sh);
  } else if (id == "tray_quit") {
    if (sh) sh->request_exit(0);
  }
}

void on_app_menu_event(shell::Shell* sh, const app::AppStatePtr& state, const std::string& id) {
  if (id != kSettingsItemId) return;
  recover_home_window(sh);
  // Sent after the recovery, so a home window that had to be built exists before the event goes
  // out.
  if (state) state->events.emit("open-settings", OJson(nullptr));
}

void on_recall_shortcut(shell::Shell* sh, const app::AppStatePtr& st, shell::ShortcutState event) {
  if (event != shell::ShortcutState::Pressed) return;
  if (!sh) return;
  bool meeting = false;
  // The temporary guard ends with the statement, so no window call runs while the meeting state is
  // locked.
  if (st) meeting = st->meeting.lock()->current_meeting_id.has_value();
  if (!meeting) {
    log::info(kTarget, "recall-shortcut: нет встречи — показать home");
    recover_home_window(sh);
    return;
  }
  auto w = sh->find_window("main");
  if (!w) {
    log::warn(kTarget, "recall: window 'main' not found");
    return;
  }
  if (!st) {
    log::warn(kTarget, "recall: AppState недоступен — игнор");
    return;
  }
  const bool parked = st->meeting.lock()->overlay_parked;
  auto min = w->is_minimized();
  // A failed query counts as not minimized, and below as visible, so overlay_parked alone then
  // decides between show and hide.
  const bool minimized = min ? *min : false;
  auto vis = w->is_visible();
  const bool visible = vis ? *vis : true;
  if (!visible || minimized || parked) {
    (void)w->unminimize();
    // The flag changes only after the call succeeded; after a failed show it stays set, and the
    // next press tries to show again.
    if (auto r = w->show(); r)
      st->meeting.lock()->overlay_parked = false;
    else
      log::warn(kTarget, "recall: show failed", {{"error", r.error()}});
  } else {
    if (auto r = w->hide(); r)
      st->meeting.lock()->overlay_parked = true;
    else
      log::warn(kTarget, "recall: hide failed", {{"error", r.error()}});
  }
}

void on_second_instance(shell::Shell* sh) { recover_home_window(sh); }

}  // namespace tulor::home

#pragma once
// The home window and the handlers of the tray, the application menu, the recall shortcut and a
// second launch. None of them fails towards its caller: problems are logged.
#include <string>

#include "app/app_state.hpp"
#include "core/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace tulor::home {

inline constexpr const char* kSettingsItemId = "app_settings";

// Each takes the shell it acts on; a null shell (none running) makes it do nothing.

/// Brings `home` back from any state: builds it when missing, un-minimizes, shows, applies the
/// stored capture hiding to it and asks for focus.
void recover_home_window(shell::Shell* shell);
/// The tray's recording look (picture and tooltip); nothing when there is no tray. Safe from any
/// thread: the change is queued onto the main thread through `runtime`, in call order.
void set_tray_recording(rt::Runtime& runtime, shell::Shell* shell, bool recording);

void on_tray_icon_event(shell::Shell* shell, shell::TrayIconEvent event);
void on_tray_menu_event(shell::Shell* shell, const std::string& item_id);
/// "open-settings" goes out through `state`'s emitter.
void on_app_menu_event(shell::Shell* shell, const app::AppStatePtr& state, const std::string& item_id);
void on_recall_shortcut(shell::Shell* shell, const app::AppStatePtr& state, shell::ShortcutState event);
void on_second_instance(shell::Shell* shell);

/// The settings of `home` as it is built.
shell::WindowSpec home_window_spec();

}  // namespace tulor::home

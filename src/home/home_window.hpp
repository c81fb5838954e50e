#pragma once
// The home window and the handlers of the tray, the application menu, the recall shortcut and a
// second launch. None of them fails towards its caller: problems are logged.
#include <string>

#include "platform/shell/shell.hpp"

namespace tulor::home {

inline constexpr const char* kSettingsItemId = "app_settings";

/// Brings `home` back from any state: builds it when missing, un-minimizes, shows, applies the
/// stored capture hiding to it and asks for focus.
void recover_home_window();
/// The tray's recording look (picture and tooltip); nothing when there is no tray. Safe from any
/// thread: the change is carried out on the main thread.
void set_tray_recording(bool recording);

void on_tray_icon_event(shell::TrayIconEvent event);
void on_tray_menu_event(const std::string& item_id);
void on_app_menu_event(const std::string& item_id);
void on_recall_shortcut(shell::ShortcutState state);
void on_second_instance();

/// The settings of `home` as it is built.
shell::WindowSpec home_window_spec();

}  // namespace tulor::home

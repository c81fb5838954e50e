/*
 * Locates the icon folder by probing for a single file, then registers it with GTK. install()
 * probes the program's own data folders first, then the system's to decide whether a copy is
 * needed. A missing folder or failed copy is only logged, and install() carries on.
 */
#include "platform/shell/icons.hpp"

#include <gtk/gtk.h>

#include <string>
#include <system_error>

#include "core/install_layout.hpp"
#include "core/log.hpp"

namespace tulor::shell::icons {

constexpr std::string_view kTarget = "tulor_assistant_lib::platform::shell";

namespace fs = std::filesystem;

namespace {

// Stands in for the whole icon set: "/usr/share/icons" gives
// "/usr/share/icons/hicolor/32x32/apps/tulor-assistant-tray-idle.png".
fs::path tray_file(const fs::path& icons_dir) { return icons_dir / "hicolor/32x32/apps" / (std::string(kTrayIdle) + ".png"); }

bool system_themes_have_icons() {
  std::vector<fs::path> dirs;
  for (const gchar* const* d = g_get_system_data_dirs(); d && *d; ++d) dirs.emplace_back(*d);
  return icon_dir_in(dirs).has_value();
}

// Copies our hicolor icons into the user's theme at every start, so they follow the build that runs.
void copy_to_user_theme(const fs::path& icons_dir) {
  const fs::path target = fs::path(g_get_user_data_dir()) / "icons";
  std::error_code ec;
  fs::create_directories(target / "hicolor", ec);
  // Both steps share `ec`, so the warning below covers either failing.
  if (!ec)
    fs::copy(icons_dir / "hicolor", target / "hicolor", fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             ec);
  if (ec) log::warn(kTarget, "icons: copy into the user's icon theme failed", {{"error", ec.message()}, {"to", target.string()}});
}

}  // namespace

std::optional<fs::path> icon_dir_in(const std::vector<fs::path>& data_dirs) {
  for (const auto& d : data_dirs) {
    // With an error code, an unreadable folder counts as no match instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(tray_file(d / "icons"), ec)) return d / "icons";
  }
  return std::nullopt;
}

std::optional<fs::path> install() {
  auto dir = icon_dir_in(install_layout::own_data_dirs());
  if (dir) {
    gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), dir->c_str());
    if (!system_themes_have_icons()) copy_to_user_theme(*dir);
  } else {
    log::warn(kTarget, "icons: none found next to the program — windows and tray show a generic icon");
  }
  // Set even without a folder of our own, since an installed theme may still resolve the name.
  gtk_window_set_default_icon_name(kApp);
  return dir;
}

}  // namespace tulor::shell::icons

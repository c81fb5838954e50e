#pragma once
// The application's icons by name, in the "hicolor" theme: the application icon (windows, the
// desktop entry, the autostart entry) and the two tray pictures. The build lays them out under
// <data>/icons/hicolor next to the program (core/install_layout.hpp); an install puts them in the
// system's theme.
#include <filesystem>
#include <optional>
#include <vector>

namespace tulor::shell::icons {

inline constexpr const char* kApp = "tulor-assistant";
inline constexpr const char* kTrayIdle = "tulor-assistant-tray-idle";
inline constexpr const char* kTrayRecording = "tulor-assistant-tray-recording";

/// The first of `data_dirs` whose "icons/hicolor" holds our icons: that "icons" folder.
std::optional<std::filesystem::path> icon_dir_in(const std::vector<std::filesystem::path>& data_dirs);

/// Makes the names resolve (GTK is initialised; main thread): our icon folder joins the default icon
/// theme of this process, and when the system's themes lack them (a run from the build tree) they
/// are copied into the user's theme, where a tray host in another process looks for them.
/// Sets the application icon as every window's default. Returns the icon folder used, if any.
std::optional<std::filesystem::path> install();

}  // namespace tulor::shell::icons

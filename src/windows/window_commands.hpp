#pragma once
// Overlay and window commands: the meeting slot, the pending start, switching between the overlay
// `main` and `home`, and the home window's own title-bar buttons.
#include <optional>

#include "app/services.hpp"
#include "platform/shell/shell.hpp"
#include "cmd/commands.hpp"

namespace tulor::windows {

inline constexpr std::uint64_t kDefaultCapSeconds = 10800;
inline constexpr int kParkedX = 48, kParkedY = 48;

/// Top-centre position of a window of `size` on `monitor` (physical pixels).
std::pair<int, int> top_center(const shell::Monitor& monitor, const shell::Size& size);

/// Adds this module's commands to the application's command table (called by the composition root).
void add_window_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::windows

#pragma once
// Capture hiding: the stored flag in "stealth.json" (the one source of truth; on by default), its
// application to one window and to the whole application, and the pages' two commands.
#include <filesystem>
#include <string>

#include "app/services.hpp"
#include "core/result.hpp"
#include "platform/shell/shell.hpp"
#include "cmd/commands.hpp"

namespace tulor::stealth {

inline constexpr std::string_view kTarget = "tulor_assistant_lib::stealth";

/// The config directory (created when missing) + "stealth.json".
Result<std::filesystem::path> stealth_json_path();
/// The stored flag; true when nothing usable is stored. Never fails.
bool load_stealth_state();
/// Writes `{"enabled":…}` straight to the file. Returns false (after logging) when it failed.
bool save_stealth_state(bool enabled);
/// Strict reading of the file's content; nullopt when damaged.
std::optional<bool> parse_stealth_file(std::string_view content);

shell::Status apply_stealth_to_window(shell::Window& window, bool enabled);
/// Both windows (never the tray); the first window error is the result.
shell::Status apply_stealth(shell::Shell* shell, bool enabled);

/// Adds this module's commands to the application's command table (called by the composition root).
void add_stealth_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::stealth

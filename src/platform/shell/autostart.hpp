#pragma once
// Start at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/tulor-assistant.desktop.
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace tulor::shell::autostart {

std::filesystem::path entry_path();
/// Writes the entry that starts `executable` (no extra arguments).
Result<void, std::string> enable(const std::filesystem::path& executable);
Result<void, std::string> disable();
bool is_enabled();
/// The entry's text; `executable` is quoted as desktop entries require.
std::string entry_text(const std::filesystem::path& executable);

}  // namespace tulor::shell::autostart

#pragma once
// One screenshot for an AI answer: the display the user works on, without this application's
// windows, as base64 JPEG (`capture_screen_base64`).
#include "app/services.hpp"
#include "cmd/commands.hpp"

namespace tulor::screenshot {

/// Adds this module's commands to the application's command table (called by the composition root).
void add_screenshot_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::screenshot

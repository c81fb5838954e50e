#pragma once
#include "core/json.hpp"
#include "cmd/commands.hpp"

namespace tulor::capture {
/// The default microphone (when it has a readable name), then the system sound.
OJson list_devices();
/// Adds this module's commands to the application's command table (called by the composition root).
void add_device_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::capture

#pragma once
#include "app/services.hpp"
#include "core/json.hpp"
#include "cmd/commands.hpp"
#include "platform/audio/audio_system.hpp"

namespace tulor::capture {
/// The default microphone (when it has a readable name), then the system sound.
OJson list_devices(platform::audio::AudioSystem& sys);
/// Adds this module's commands to the application's command table (called by the composition root).
void add_device_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::capture

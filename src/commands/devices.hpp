#pragma once
#include "core/json.hpp"

namespace tulor::commands {
/// The default microphone (when it has a readable name), then the system sound.
OJson list_devices();
}  // namespace tulor::commands

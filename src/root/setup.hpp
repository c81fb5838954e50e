#pragma once
// The setup step: runs once on the main thread after the application is built and before the first
// command is served. Every failure is logged and the step goes on.
#include <vector>

#include "app/services.hpp"
#include "root/startup_tasks.hpp"

namespace tulor::root {

/// Builds the menu, applies the stored capture hiding, registers the shortcut, builds the tray and
/// the home window of `services.shell` (nothing without a shell), then starts `tasks` on the shared
/// runtime.
void setup_app(const app::Services& services, const std::vector<root::StartupTask>& tasks);

}  // namespace tulor::root

#pragma once
// The composition root's lists: which modules' commands the application has, which background tasks
// the setup step starts and which steps the exit path runs. The one place that names every module.
#include <vector>

#include "cmd/commands.hpp"
#include "app/services.hpp"
#include "root/startup_tasks.hpp"

namespace tulor::root {

/// Adds every module's commands to `table`. Throws cmd::DuplicateCommand when two modules add one
/// name (the start-up stops with that message).
void add_application_commands(cmd::CommandTable& table, const app::Services& services);

/// The background tasks the setup step starts once the windows are up.
std::vector<root::StartupTask> startup_task_list(const app::Services& services);

/// The exit path's and sign-out's steps: stop question dictation, tear a capture run down.
app::ExitSteps exit_steps();

}  // namespace tulor::root

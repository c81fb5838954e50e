#pragma once
// The setup step: runs once on the main thread after the application is built and before the first
// command is served. Every failure is logged and the step goes on.
#include <string>
#include <vector>

#include "root/startup_tasks.hpp"

namespace tulor::root {

/// `tasks` are started on the shared runtime as the last step.
void setup_app(const std::string& session_id, const std::vector<root::StartupTask>& tasks);

}  // namespace tulor::root

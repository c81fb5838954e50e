#pragma once
// The setup step: runs once on the main thread after the application is built and before the first
// command is served. Every failure is logged and the step goes on.
#include <string>

namespace tulor {

void setup_app(const std::string& session_id);

}  // namespace tulor

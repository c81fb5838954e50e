#pragma once
// Process start-up: the session id, logging with shipping, then the desktop shell.
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"

namespace tulor::root {

/// "<unix seconds>-<pid>", made once per process.
std::string make_session_id();

/// The process entry: never returns normally (exits with the application's status).
int run();

/// Steps after logging is installed: assemble the shell, build the application on `runtime`, enter
/// the loop. Implemented by the shell; returns the process exit status.
int run_application(const std::string& session_id, std::shared_ptr<rt::Runtime> runtime);

}  // namespace tulor::root

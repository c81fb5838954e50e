#pragma once
// Process start-up: the session id, the back-end configuration resolvers, logging with shipping,
// then the desktop shell.
#include <optional>
#include <string>

namespace tulor {

/// "<unix seconds>-<pid>", made once per process.
std::string make_session_id();

/// Back-end base URL: TULOR_ASSISTANT_BACKEND_URL, then VELMORA_BACKEND_URL (trimmed, non-blank),
/// then the build-time address. Reads the environment at every call.
std::string resolve_backend_url();
/// App secret: TULOR_ASSISTANT_APP_SECRET, then VELMORA_APP_SECRET, then the built-in secret
/// (none unless the build was given one).
std::optional<std::string> resolve_app_secret();

/// The process entry: never returns normally (exits with the application's status).
int run();

/// Steps after logging is installed: assemble the shell, build the application, enter the loop.
/// Implemented by the shell; returns the process exit status.
int run_application(const std::string& session_id);

}  // namespace tulor

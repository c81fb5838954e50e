#pragma once
// Where the assistant back end is and the app secret it expects. Both read the environment at every
// call, so a variable set by a test or a launcher takes effect without a restart.
#include <optional>
#include <string>

namespace tulor::config {

/// Back-end base URL: TULOR_ASSISTANT_BACKEND_URL, then VELMORA_BACKEND_URL (trimmed, non-blank),
/// then the build-time address.
std::string resolve_backend_url();
/// App secret: TULOR_ASSISTANT_APP_SECRET, then VELMORA_APP_SECRET, then the built-in secret
/// (none unless the build was given one).
std::optional<std::string> resolve_app_secret();

}  // namespace tulor::config

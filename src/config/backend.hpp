#pragma once
// Where the assistant back end, the identity provider and the web platform are, and the app secret
// the back end expects: the one place that reads them from the environment. Each reads it at every
// call, so that a variable set by a test or a launcher takes effect without a restart.
#include <optional>
#include <string>

namespace tulor::config {

/// Back-end base URL: TULOR_ASSISTANT_BACKEND_URL, then VELMORA_BACKEND_URL (trimmed, non-blank),
/// then the build-time address.
std::string resolve_backend_url();
/// App secret: TULOR_ASSISTANT_APP_SECRET, then VELMORA_APP_SECRET, then the built-in secret
/// (none unless the build was given one).
std::optional<std::string> resolve_app_secret();

/// The identity provider's realm and the web platform's site: the build's addresses; builds for
/// end-to-end runs (TULOR_AUTOMATION) take the stand-in's from TULOR_ASSISTANT_REALM_URL and
/// TULOR_ASSISTANT_SITE_URL when set (taken as read).
std::string realm_url();
std::string site_url();

/// The web platform's account API: TULOR_KESTA_API_BASE when it holds more than white space (taken
/// as read), else the site; every trailing "/" removed.
std::string web_api_base();

/// Where the back-end address comes from, for the diagnostics: "runtime_env" when one of its
/// variables is set (as Unicode text, blank included), else "compile_time".
const char* backend_url_source();
/// Where the app secret comes from: "runtime_env" when the first of its variables set (as Unicode
/// text) is not empty, else "compile_time" when the build has one, else "missing".
const char* app_secret_source();

}  // namespace tulor::config

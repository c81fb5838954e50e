/*
 * Finds the service addresses and the app secret, with environment variables ahead of the build's
 * values. Nothing is cached, so each call reads the environment again. The two source functions
 * report only where a value comes from, not the value itself.
 */
#include "config/backend.hpp"

#include <string_view>

#include "build_config.hpp"
#include "core/env.hpp"
#include "core/text.hpp"

namespace tulor::config {

namespace {
// The first variable that is valid UTF-8 and not blank wins; an unusable first one does not stop
// the search. With the first set to "  " and the second to " x ", the result is "x".
std::optional<std::string> resolve(const char* first, const char* second, const char* built_in) {
  for (const char* name : {first, second})
    if (auto v = env::get_trimmed(name)) return v;
  const std::string_view b = text::trim(built_in);
  if (!b.empty()) return std::string(b);
  return std::nullopt;
}
}  // namespace

std::string resolve_backend_url() {
  if (auto v = resolve("TULOR_ASSISTANT_BACKEND_URL", "VELMORA_BACKEND_URL", build::kBackendUrl)) return *v;
  return "https://api.tulorvane.ru";
}

std::optional<std::string> resolve_app_secret() {
  return resolve("TULOR_ASSISTANT_APP_SECRET", "VELMORA_APP_SECRET", build::kAppSecret);
}

namespace {
std::optional<std::string> automation_override(const char* name) {
#ifdef TULOR_AUTOMATION
  // Compiled in only for TULOR_AUTOMATION builds; in others the environment is not read here, and
  // the callers' value_or picks the build's address.
  if (auto v = env::get(name); v && !v->empty()) return v;
#endif
  (void)name;
  return std::nullopt;
}
}  // namespace

std::string realm_url() { return automation_override("TULOR_ASSISTANT_REALM_URL").value_or(build::kKeycloakRealmUrl); }
std::string site_url() { return automation_override("TULOR_ASSISTANT_SITE_URL").value_or(build::kSiteUrl); }

std::string web_api_base() {
  std::string base = build::kSiteUrl;
  // Trimming serves only the blank test; the value is used with its white space, and only trailing
  // slashes are cut.
  if (auto v = env::get("TULOR_KESTA_API_BASE"); v && !text::trim(*v).empty()) base = *v;
  return std::string(text::trim_trailing_slashes(base));
}

namespace {
bool set_as_unicode(const char* name) {
  auto v = env::get(name);
  return v && text::is_valid_utf8(*v);
}
}  // namespace

const char* backend_url_source() {
  return set_as_unicode("TULOR_ASSISTANT_BACKEND_URL") || set_as_unicode("VELMORA_BACKEND_URL") ? "runtime_env"
                                                                                                  : "compile_time";
}

const char* app_secret_source() {
  std::optional<std::string> env_secret;
  if (set_as_unicode("TULOR_ASSISTANT_APP_SECRET")) env_secret = env::get("TULOR_ASSISTANT_APP_SECRET");
  else if (set_as_unicode("VELMORA_APP_SECRET")) env_secret = env::get("VELMORA_APP_SECRET");
  if (env_secret && !env_secret->empty()) return "runtime_env";
  if (!text::trim(build::kAppSecret).empty()) return "compile_time";
  return "missing";
}

}  // namespace tulor::config

#include "config/backend.hpp"

#include <string_view>

#include "build_config.hpp"
#include "core/env.hpp"
#include "core/text.hpp"

namespace tulor::config {

namespace {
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

}  // namespace tulor::config

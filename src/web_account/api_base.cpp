/*
 * Works out the account API's base address on each call, with the environment taking precedence
 * over the built-in site.
 */
#include "web_account/api_base.hpp"

#include <cstdlib>

#include "build_config.hpp"
#include "core/text.hpp"

namespace tulor::web_account {

std::string resolve_api_base() {
  std::string base = build::kSiteUrl;
  if (const char* v = std::getenv("TULOR_KESTA_API_BASE"); v && !text::trim(v).empty()) base = v;
  return std::string(text::trim_trailing_slashes(base));
}

}  // namespace tulor::web_account

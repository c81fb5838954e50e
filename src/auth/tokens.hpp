#pragma once
// The one source of bearer tokens and the process-wide HTTP client for back-end calls.
// `get_access_token` returns the stored access token while it has more than a minute to live and
// otherwise renews it with the refresh grant, one renewal at a time for the whole process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/async_mutex.hpp"
#include "core/http.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tulor::auth {

struct TokenBundle;

struct TokenError {
  enum class Kind { Rejected, Transient };
  Kind kind;
  std::string message;
};

/// The signed-in user's access token, refreshed when it is about to expire.
awaitable<Result<std::string, TokenError>> get_access_token();

/// Text for a command's error: a rejection's message as is; a passing failure is logged and
/// becomes "Сервер временно недоступен. Попробуйте ещё раз.".
std::string token_error_message(const TokenError& e);

/// The process-wide HTTP client (connect time-out 10 s, request time-out 120 s, no proxy, no
/// User-Agent, idle connections kept 300 s), made on first use.
http::Client& http_client();

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::uint64_t expires_at = 0;
  std::uint64_t lifetime = 0;  // the seconds granted ("expires_in", or the default)
};

/// Reads a token endpoint's reply ("token JSON: {e}", "missing access_token").
Result<TokenResponse, std::string> parse_token_response(std::string_view body);

/// How long before its expiry a token counts as stale: 60 s, or half the granted lifetime when that
/// is shorter, so that a short-lived token is not renewed on every call.
std::uint64_t freshness_margin(const TokenBundle& b);
/// now + margin < expires_at.
bool token_is_fresh(const TokenBundle& b);

/// Wall-clock Unix seconds (0 before 1970). Tests may install their own clock.
std::uint64_t now_unix_secs();
void set_clock_for_tests(std::function<std::uint64_t()> clock);  // empty: the system clock

/// Held for a whole token renewal, while a new sign-in is stored, and around session clears.
AsyncMutex& refresh_lock();

inline constexpr const char* kClientId = "tulor-assistant-desktop";
inline constexpr std::uint64_t TOKEN_FRESHNESS_MARGIN = 60;
inline constexpr std::chrono::seconds REFRESH_TIMEOUT{15};
inline constexpr std::uint64_t DEFAULT_TOKEN_LIFETIME = 300;

/// The identity provider's realm (also the ID tokens' issuer), its OpenID Connect base and the web
/// platform's site. Build settings; tests point them at loopback fakes.
std::string keycloak_realm_url();
std::string keycloak_oidc_base();
std::string site_url();
void set_endpoints_for_tests(std::optional<std::string> realm_url, std::optional<std::string> site_url);

}  // namespace tulor::auth

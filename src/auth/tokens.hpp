#pragma once
// Auth: the signed-in session and everything that serves it: the session store, the one source of
// bearer tokens, the identity provider's and web platform's addresses, the wall clock the tokens are
// judged by and the browser sign-in that waits for its redirect. The composition root makes one and
// hands it to the modules through Services; tests make their own with fakes.
// `get_access_token` returns the stored access token while it has more than a minute to live and
// otherwise renews it with the refresh grant, one renewal at a time per Auth.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async_mutex.hpp"
#include "core/http.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "app/services.hpp"
#include "auth/session_store.hpp"

namespace tulor::auth {

struct TokenError {
  enum class Kind { Rejected, Transient };
  Kind kind;
  std::string message;
};

/// Text for a command's error: a rejection's message as is; a passing failure is logged and
/// becomes "Сервер временно недоступен. Попробуйте ещё раз.".
std::string token_error_message(const TokenError& e);

/// An HTTP client as the back-end calls share it (connect time-out 10 s, request time-out 120 s, no
/// proxy, no User-Agent, idle connections kept 300 s).
std::shared_ptr<http::Client> make_http_client();

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::uint64_t expires_at = 0;
  std::uint64_t lifetime = 0;  // the seconds granted ("expires_in", or the default)
};

/// Reads a token endpoint's reply received at `now` (Unix seconds) ("token JSON: {e}", "missing
/// access_token").
Result<TokenResponse, std::string> parse_token_response(std::string_view body, std::uint64_t now);

/// How long before its expiry a token counts as stale: 60 s, or half the granted lifetime when that
/// is shorter, so that a short-lived token is not renewed on every call.
std::uint64_t freshness_margin(const TokenBundle& b);

/// Wall-clock Unix seconds (0 before 1970).
using Clock = std::function<std::uint64_t()>;
std::uint64_t system_unix_secs();

inline constexpr const char* kClientId = "tulor-assistant-desktop";
inline constexpr std::uint64_t TOKEN_FRESHNESS_MARGIN = 60;
inline constexpr std::chrono::seconds REFRESH_TIMEOUT{15};
inline constexpr std::uint64_t DEFAULT_TOKEN_LIFETIME = 300;

/// The identity provider's realm (also the ID tokens' issuer) and the web platform's site.
struct Endpoints {
  std::string realm_url;
  std::string site_url;
  /// The build settings (builds for end-to-end runs take the stand-in's addresses from the
  /// environment).
  static Endpoints configured();
};

struct LoginFlight;  // oauth_login.cpp

/// What an Auth is made of.
struct AuthConfig {
  Endpoints endpoints = Endpoints::configured();
  Clock clock = system_unix_secs;
  std::shared_ptr<http::Client> http;             // null: a client of its own (make_http_client)
  std::shared_ptr<keychain::Keychain> keychain;  // null: the Secret Service
};

class Auth : public std::enable_shared_from_this<Auth> {
 public:
  using Config = AuthConfig;
  /// Made with std::make_shared: background work (keychain snapshots) holds on to it.
  explicit Auth(Config config = {});
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  /// The signed-in user's access token, refreshed when it is about to expire.
  awaitable<Result<std::string, TokenError>> get_access_token();

  std::uint64_t now_unix_secs() const { return clock_(); }
  /// now + margin < expires_at.
  bool token_is_fresh(const TokenBundle& b) const;
  Result<TokenResponse, std::string> parse_token_response(std::string_view body) const {
    return auth::parse_token_response(body, now_unix_secs());
  }

  const std::string& keycloak_realm_url() const { return endpoints_.realm_url; }
  /// The realm's OpenID Connect base.
  std::string keycloak_oidc_base() const { return endpoints_.realm_url + "/protocol/openid-connect"; }
  const std::string& site_url() const { return endpoints_.site_url; }

  /// The client every sign-in, token and back-end call goes through.
  http::Client& http_client() { return *http_; }
  const std::shared_ptr<http::Client>& shared_http_client() const { return http_; }
  SessionStore& store() { return store_; }
  /// Held for a whole token renewal, while a new sign-in is stored, and around session clears.
  AsyncMutex& refresh_lock() { return refresh_lock_; }

  /// Makes `next` the sign-in that waits for its redirect and returns the one it replaces (if it
  /// still waits).
  std::shared_ptr<LoginFlight> replace_login_flight(const std::shared_ptr<LoginFlight>& next);

 private:
  const Endpoints endpoints_;
  const Clock clock_;
  const std::shared_ptr<http::Client> http_;
  SessionStore store_;
  AsyncMutex refresh_lock_;
  std::mutex flight_mutex_;
  std::weak_ptr<LoginFlight> current_flight_;
};

}  // namespace tulor::auth

#include "auth/tokens.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "build_config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "auth/http_shared.hpp"
#include "auth/session_store.hpp"

namespace tulor::auth {

namespace {

constexpr std::string_view kTarget = "tulor_assistant_lib::home_commands::tokens";

std::mutex g_config_mutex;
std::function<std::uint64_t()> g_clock;
std::optional<std::string> g_realm_override;
std::optional<std::string> g_site_override;

TokenError transient(std::string m) { return TokenError{TokenError::Kind::Transient, std::move(m)}; }
TokenError rejected(std::string m) { return TokenError{TokenError::Kind::Rejected, std::move(m)}; }

}  // namespace

std::uint64_t freshness_margin(const TokenBundle& b) {
  if (!b.lifetime) return TOKEN_FRESHNESS_MARGIN;
  return std::min<std::uint64_t>(TOKEN_FRESHNESS_MARGIN, *b.lifetime / 2);
}

bool token_is_fresh(const TokenBundle& b) {
  const auto now = now_unix_secs();
  const auto margin = freshness_margin(b);
  const auto limit = now > UINT64_MAX - margin ? UINT64_MAX : now + margin;
  return limit < b.expires_at;
}

std::uint64_t now_unix_secs() {
  {
    std::lock_guard lock(g_config_mutex);
    if (g_clock) return g_clock();
  }
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void set_clock_for_tests(std::function<std::uint64_t()> clock) {
  std::lock_guard lock(g_config_mutex);
  g_clock = std::move(clock);
}

// Builds made for end-to-end runs (TULOR_AUTOMATION) take the stand-in's identity and site addresses
// from the environment, as every build does for the back end's address; other builds never do.
std::optional<std::string> automation_env(const char* name) {
#ifdef TULOR_AUTOMATION
  if (const char* v = std::getenv(name); v && *v) return std::string(v);
#endif
  (void)name;
  return std::nullopt;
}

std::string keycloak_realm_url() {
  std::lock_guard lock(g_config_mutex);
  if (g_realm_override) return *g_realm_override;
  return automation_env("TULOR_ASSISTANT_REALM_URL").value_or(build::kKeycloakRealmUrl);
}
std::string keycloak_oidc_base() { return keycloak_realm_url() + "/protocol/openid-connect"; }
std::string site_url() {
  std::lock_guard lock(g_config_mutex);
  if (g_site_override) return *g_site_override;
  return automation_env("TULOR_ASSISTANT_SITE_URL").value_or(build::kSiteUrl);
}
void set_endpoints_for_tests(std::optional<std::string> realm_url, std::optional<std::string> site) {
  std::lock_guard lock(g_config_mutex);
  g_realm_override = std::move(realm_url);
  g_site_override = std::move(site);
}

AsyncMutex& refresh_lock() {
  static AsyncMutex* m = new AsyncMutex();
  return *m;
}

http::Client& http_client() {
  // A function-local static: concurrent first callers wait for the one build.
  static http::Client* client = [] {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(120);
    o.connect_timeout = std::chrono::seconds(10);
    o.pool_idle_timeout = std::chrono::seconds(300);
    o.user_agent.clear();
    o.max_idle_connections = 4;
    return new http::Client(o);
  }();
  return *client;
}

std::string token_error_message(const TokenError& e) {
  if (e.kind == TokenError::Kind::Rejected) return e.message;
  log::warn(kTarget, "transient token failure (UI: сервер недоступен): " + e.message);
  return "Сервер временно недоступен. Попробуйте ещё раз.";
}

Result<TokenResponse, std::string> parse_token_response(std::string_view body) {
  Json j;
  try {
    j = json::parse(body);
  } catch (const std::exception& e) {
    return unexpected("token JSON: " + std::string(e.what()));
  }
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string())
    return unexpected(std::string("missing access_token"));
  TokenResponse r;
  r.access_token = j["access_token"].get<std::string>();
  if (auto it = j.find("refresh_token"); it != j.end() && it->is_string()) r.refresh_token = it->get<std::string>();
  if (auto it = j.find("id_token"); it != j.end() && it->is_string()) r.id_token = it->get<std::string>();
  std::uint64_t lifetime = DEFAULT_TOKEN_LIFETIME;
  if (auto it = j.find("expires_in"); it != j.end() && it->is_number_unsigned()) lifetime = it->get<std::uint64_t>();
  const auto now = now_unix_secs();
  r.lifetime = lifetime;
  r.expires_at = now > UINT64_MAX - lifetime ? UINT64_MAX : now + lifetime;
  return r;
}

awaitable<Result<std::string, TokenError>> get_access_token() {
  auto first = read_session();
  if (!first) co_return unexpected(transient(first.error()));
  if (!*first) co_return unexpected(rejected("not authenticated"));
  if (token_is_fresh(**first)) co_return (*first)->access_token;

  auto guard = co_await refresh_lock().lock();

  // Another caller may have renewed the session while this one waited.
  auto again = read_session();
  if (!again) co_return unexpected(transient(again.error()));
  if (!*again) co_return unexpected(rejected("not authenticated"));
  const TokenBundle old = **again;
  if (token_is_fresh(old)) co_return old.access_token;
  if (!old.refresh_token) co_return unexpected(rejected("session expired (no refresh token)"));

  http::Request req;
  req.method = "POST";
  req.url = keycloak_oidc_base() + "/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "grant_type=refresh_token&client_id=" + form_urlencode(kClientId) +
             "&refresh_token=" + form_urlencode(*old.refresh_token);
  req.timeout = REFRESH_TIMEOUT;
  req.one_shot = true;  // with rotating refresh tokens a second send would void the whole grant
  auto sent = co_await http_client().perform_async(std::move(req));
  if (!sent) {
    const auto& e = sent.error();
    if (e.status != 0) co_return unexpected(transient("refresh failed: refresh body: " + http::error_text(e)));
    co_return unexpected(transient("refresh failed: refresh request: " + http::error_text(e)));
  }
  const auto& reply = *sent;
  if (reply.status < 200 || reply.status > 299) {
    std::string msg = "refresh failed: refresh endpoint " + http::status_text(reply.status) + ": " + reply.body;
    const bool passing = reply.status == 408 || reply.status == 429 || reply.status >= 500;
    co_return unexpected(passing ? transient(std::move(msg)) : rejected(std::move(msg)));
  }
  auto parsed = parse_token_response(reply.body);
  if (!parsed) co_return unexpected(rejected("refresh failed: parse response: " + parsed.error()));

  TokenBundle fresh;
  fresh.access_token = parsed->access_token;
  fresh.refresh_token = parsed->refresh_token;  // a reply without one leaves the session without one
  fresh.expires_at = parsed->expires_at;
  fresh.lifetime = parsed->lifetime;
  fresh.id_token = parsed->id_token ? parsed->id_token : old.id_token;
  {
    auto l = lock_session_cache();
    session_cache() = fresh;
  }
  rt::detach(
      []() -> awaitable<void> {
        co_await rt::run_blocking([] {
          persist_cache_snapshot();
          return 0;
        });
      }(),
      "persist_cache_snapshot");
  co_return fresh.access_token;
}

}  // namespace tulor::auth

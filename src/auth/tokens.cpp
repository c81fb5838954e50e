/*
 * Hands out a bearer token that is still good for a while, renewing it with the refresh token when
 * it is not. `parse_token_response` turns a granted lifetime into an absolute expiry, and
 * `token_is_fresh` later holds that expiry against the same clock. `get_access_token` joins these
 * with the session store: it checks, waits for `refresh_lock`, checks again, and only then sends
 * the request. The new session goes into memory at once and into the keychain in the background.
 * Failures are split into rejections, which need a new sign-in, and passing ones, which can be
 * tried again.
 */
#include "auth/tokens.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "build_config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "auth/http_shared.hpp"

namespace tulor::auth {

namespace {

constexpr std::string_view kTarget = "tulor_assistant_lib::auth";

TokenError transient(std::string m) { return TokenError{TokenError::Kind::Transient, std::move(m)}; }
TokenError rejected(std::string m) { return TokenError{TokenError::Kind::Rejected, std::move(m)}; }

// How the refresh reply reads; a failure with no reply, a broken body, 408, 429 or 5xx may pass.
constexpr http::ReplyRules kRefreshReply{
    .not_sent = [](const http::Error& e) { return "refresh failed: refresh request: " + http::error_text(e); },
    .refused = [](const http::Exchange& ex) { return refusal_text("refresh failed: refresh endpoint", ex); },
    .broken_off = [](const http::Error& e) { return "refresh failed: refresh body: " + http::error_text(e); },
};

// Builds made for end-to-end runs (TULOR_AUTOMATION) take the stand-in's identity and site addresses
// from the environment, as every build does for the back end's address; other builds never do.
std::optional<std::string> automation_env(const char* name) {
#ifdef TULOR_AUTOMATION
  // A variable that is set but empty counts as unset, so the built-in address is used.
  if (const char* v = std::getenv(name); v && *v) return std::string(v);
#endif
  (void)name;
  return std::nullopt;
}

}  // namespace

std::uint64_t freshness_margin(const TokenBundle& b) {
  if (!b.lifetime) return TOKEN_FRESHNESS_MARGIN;
  // The half applies below 120 s: a lifetime of 40 s gives a margin of 20 s, one of 300 s keeps
  // the full 60 s.
  return std::min<std::uint64_t>(TOKEN_FRESHNESS_MARGIN, *b.lifetime / 2);
}

std::uint64_t system_unix_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Endpoints Endpoints::configured() {
  return Endpoints{automation_env("TULOR_ASSISTANT_REALM_URL").value_or(build::kKeycloakRealmUrl),
                   automation_env("TULOR_ASSISTANT_SITE_URL").value_or(build::kSiteUrl)};
}

std::shared_ptr<http::Client> make_http_client() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(120);
  o.connect_timeout = std::chrono::seconds(10);
  o.pool_idle_timeout = std::chrono::seconds(300);
  o.user_agent.clear();
  o.max_idle_connections = 4;
  return std::make_shared<http::Client>(o);
}

// An empty clock is replaced here because calling an empty `std::function` throws, and every
// freshness check calls it.
Auth::Auth(Config config)
    : endpoints_(std::move(config.endpoints)),
      clock_(config.clock ? std::move(config.clock) : Clock(system_unix_secs)),
      http_(config.http ? std::move(config.http) : make_http_client()),
      store_(config.keychain ? std::move(config.keychain) : keychain::make_secret_service_keychain()) {}

bool Auth::token_is_fresh(const TokenBundle& b) const {
  const auto now = now_unix_secs();
  const auto margin = freshness_margin(b);
  // The sum stops at the maximum instead of wrapping round to a small number, which would make an
  // expired token look fresh. With margin 60 and expiry 1000, a token is fresh at 939 (999 < 1000)
  // and stale at 940.
  const auto limit = now > UINT64_MAX - margin ? UINT64_MAX : now + margin;
  return limit < b.expires_at;
}

std::shared_ptr<LoginFlight> Auth::replace_login_flight(const std::shared_ptr<LoginFlight>& next) {
  std::lock_guard lock(flight_mutex_);
  // Reading the old flight and storing the new one happen under one lock, so two sign-ins started
  // together cannot both be handed the same predecessor. The weak pointer does not keep a finished
  // flight alive.
  auto prev = current_flight_.lock();
  current_flight_ = next;
  return prev;
}

std::string token_error_message(const TokenError& e) {
  if (e.kind == TokenError::Kind::Rejected) return e.message;
  log::warn(kTarget, "transient token failure (UI: сервер недоступен): " + e.message);
  return "Сервер временно недоступен. Попробуйте ещё раз.";
}

Result<TokenResponse, std::string> parse_token_response(std::string_view body, std::uint64_t now) {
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
  // Optional fields of the wrong type are treated as absent; only the access token can fail the
  // reply.
  if (auto it = j.find("refresh_token"); it != j.end() && it->is_string()) r.refresh_token = it->get<std::string>();
  if (auto it = j.find("id_token"); it != j.end() && it->is_string()) r.id_token = it->get<std::string>();
  std::uint64_t lifetime = DEFAULT_TOKEN_LIFETIME;
  // A missing, negative, fractional or quoted "expires_in" falls back to the default of 300 s;
  // received at 1000, such a token expires at 1300.
  if (auto it = j.find("expires_in"); it != j.end() && it->is_number_unsigned()) lifetime = it->get<std::uint64_t>();
  r.lifetime = lifetime;
  r.expires_at = now > UINT64_MAX - lifetime ? UINT64_MAX : now + lifetime;
  return r;
}

awaitable<Result<std::string, TokenError>> Auth::get_access_token() {
  // Keeps this Auth alive across the suspensions below and is handed on to the background write;
  // it requires an Auth owned by a `shared_ptr`.
  const auto self = shared_from_this();
  auto first = store_.read_session();
  // The session may still be there when the keychain fails to answer, so this must not read as
  // signed out.
  if (!first) co_return unexpected(transient(first.error()));
  if (!*first) co_return unexpected(rejected("not authenticated"));
  // The usual path ends here, without waiting for a renewal that is under way.
  if (token_is_fresh(**first)) co_return (*first)->access_token;

  // Held until the function returns, so callers that find the token stale together cause one
  // request and the others pick up its result.
  auto guard = co_await refresh_lock_.lock();

  // Another caller may have renewed the session while this one waited.
  auto again = store_.read_session();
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
  // Shorter than the client's 120 s, since other callers may be waiting on the lock meanwhile.
  req.timeout = REFRESH_TIMEOUT;
  req.one_shot = true;  // with rotating refresh tokens a second send would void the whole grant
  auto sent = co_await http_->perform_async(std::move(req));
  const http::Exchange reply = http::exchange_of(std::move(sent));
  if (auto failure = http::reply_failure(reply, kRefreshReply))
    co_return unexpected(failure->passing() ? transient(std::move(failure->text)) : rejected(std::move(failure->text)));
  auto parsed = parse_token_response(reply.body());
  // A reply that arrived whole but cannot be read is a rejection, unlike a body that broke off on
  // the way.
  if (!parsed) co_return unexpected(rejected("refresh failed: parse response: " + parsed.error()));

  TokenBundle fresh;
  fresh.access_token = parsed->access_token;
  fresh.refresh_token = parsed->refresh_token;  // a reply without one leaves the session without one
  fresh.expires_at = parsed->expires_at;
  fresh.lifetime = parsed->lifetime;
  // A renewal may come without an ID token; the one from the earlier session is then carried over.
  fresh.id_token = parsed->id_token ? parsed->id_token : old.id_token;
  {
    // Done while `refresh_lock` is still held, so the next waiter reads the new token and does not
    // send the old refresh token again.
    auto l = store_.lock_session_cache();
    store_.session_cache() = fresh;
  }
  const auto here = co_await asio::this_coro::executor;
  // The caller gets its token without waiting for the keychain. The Auth is passed as an argument
  // because a coroutine lambda's captures live in the lambda object, which may be gone once the
  // coroutine resumes.
  rt::detach(
      rt::Runtime::of(here),
      [](std::shared_ptr<Auth> auth_arg) -> awaitable<void> {
        const std::shared_ptr<Auth> auth = std::move(auth_arg);
        auto job = [auth] {  // named: no capturing temporary in a co_await
          auth->store().persist_cache_snapshot();
          return 0;
        };
        co_await rt::run_blocking(std::move(job));
      }(self),
      "persist_cache_snapshot");
  co_return fresh.access_token;
}

}  // namespace tulor::auth

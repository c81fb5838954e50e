/*
 * Answers who is signed in and signs the user out, through two commands registered for the home
 * window. The first is answered from the cached user or the stored ID token when it can be, with a
 * token renewal left running behind it. Otherwise it gets an access token first and then looks for
 * a profile in the cache, the ID token and the user-info endpoint, in that order. Sign-out tries
 * to revoke the refresh token and then clears the local store, whatever the provider said. Both
 * ways of clearing hold the refresh lock.
 */
#include "auth/session_commands.hpp"

#include "core/log.hpp"
#include "auth/http_shared.hpp"
#include "auth/oauth_login.hpp"
#include "auth/tokens.hpp"
#include "cmd/commands.hpp"
#include "app/services.hpp"

namespace tulor::auth {

namespace {

constexpr std::string_view kTarget = "tulor_assistant_lib::auth";

// Ignores the entry's age and the token it was cached for; auth_session checks those itself where
// they matter. The user is copied out while the lock is held.
std::optional<AuthUser> cached_user_any(SessionStore& store) {
  auto l = store.lock_user_cache();
  if (!store.user_cache()) return std::nullopt;
  return store.user_cache()->user;
}

// The token is stored with the user so that the entry stops matching in auth_session's age check
// once a renewal brings another token.
void cache_user(Auth& auth, const AuthUser& user, const std::string& token) {
  auto l = auth.store().lock_user_cache();
  auth.store().user_cache() = CachedUser{user, token, auth.now_unix_secs()};
}

// Clears the session unless a sign-in or a renewal replaced it since `token` was seen. Takes the
// refresh lock, so it never races a renewal or a sign-in being stored.
awaitable<void> clear_if_current(std::shared_ptr<Auth> auth_arg, std::string token) {
  const std::shared_ptr<Auth> auth = std::move(auth_arg);
  auto guard = co_await auth->refresh_lock().lock();
  bool current;
  {
    // The cache lock ends with this block, before the next co_await, while the refresh lock stays
    // held through the clear. If "A" was seen and the cache now holds "B", or nothing, the session
    // is left alone.
    auto l = auth->store().lock_session_cache();
    current = auth->store().session_cache() && auth->store().session_cache()->access_token == token;
  }
  if (!current) co_return;
  try {
    auto clear = [auth] { return auth->store().clear_session(); };
    (void)co_await rt::run_blocking(std::move(clear));
  } catch (...) {
    // the answer stays null either way
  }
}

// The user the stored ID token names, profile or not.
std::optional<AuthUser> user_from_stored_id_token(Auth& auth) {
  auto s = auth.store().read_session();
  if (!s || !*s || !(*s)->id_token) return std::nullopt;
  // An expired ID token still names its user, so only the expiry check is off; a token from
  // another issuer gives no user.
  auto u = decode_id_token(auth, *(*s)->id_token, /*check_exp=*/false);
  if (!u) return std::nullopt;
  return *u;
}

}  // namespace

// An error text is returned only when the store cannot be read; later token and profile failures
// end in a user or in null. Null does not prove that the session was cleared: a transient failure
// with no known user gives null and keeps it.
awaitable<Result<std::optional<AuthUser>, std::string>> auth_session(std::shared_ptr<Auth> auth_arg) {
  // Coroutine parameters are moved into locals before they are captured or passed on.
  const std::shared_ptr<Auth> auth = std::move(auth_arg);
  using Answer = std::optional<AuthUser>;

  // A placeholder: it is either overwritten by the job's result or never looked at, because
  // `fault` is tested first.
  Result<std::optional<TokenBundle>, std::string> read = unexpected(std::string());
  std::optional<std::string> fault;
  try {
    auto job = [auth] { return auth->store().read_session(); };  // named: no capturing temporary in a co_await
    read = co_await rt::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (fault) co_return unexpected("чтение сессии: задача прервана: " + *fault);
  if (!read) co_return unexpected(read.error());
  if (!*read) co_return Answer();
  const TokenBundle session = **read;

  // An empty refresh token counts as none. With an expired access token and refresh token "r" the
  // user still gets the fast answer; with "" the session is cleared and the answer is null.
  const bool renewable = session.refresh_token && !session.refresh_token->empty();
  if (auth->token_is_fresh(session) || renewable) {
    // Fast path: answer from local state, renew in the background. An ID token that names only the
    // subject is no profile: the slow path completes it from the user-info endpoint.
    std::optional<AuthUser> user = cached_user_any(auth->store());
    if (!user && session.id_token) {
      if (auto u = decode_id_token(*auth, *session.id_token, /*check_exp=*/false); u && has_profile(*u)) user = *u;
    }
    if (user) {
      const auto here = co_await asio::this_coro::executor;
      // Detached, so the answer does not wait for the network. The task gets its own shared
      // pointer and the token read above, which limits a later clear to this very session.
      rt::detach(rt::Runtime::of(here), auth_session_warm(auth, session.access_token), "auth_session_warm");
      co_return Answer(std::move(*user));
    }
  } else {
    co_await clear_if_current(auth, session.access_token);
    co_return Answer();
  }

  // Slow path: a token first, then a profile.
  auto token = co_await auth->get_access_token();
  if (!token) {
    const auto& e = token.error();
    // A transient failure leaves the store alone and answers with the best user known locally,
    // even one with only a subject.
    if (e.kind == TokenError::Kind::Transient) {
      log::warn(kTarget, "auth_session: transient token failure (" + e.message + ") — keeping session");
      if (auto u = cached_user_any(auth->store())) co_return Answer(std::move(*u));
      co_return user_from_stored_id_token(*auth);
    }
    log::info(kTarget, "auth_session: token invalid (" + e.message + ") — signed out");
    // Compares with the token read at the start, so a sign-in completed during the wait survives.
    co_await clear_if_current(auth, session.access_token);
    co_return Answer();
  }
  // May differ from session.access_token after a renewal; the cache entry and the last clear below
  // go by this one.
  const std::string access = *token;

  {
    auto& store = auth->store();
    auto l = store.lock_user_cache();
    if (store.user_cache() && store.user_cache()->access_token == access) {
      const auto now2 = auth->now_unix_secs();
      // A clock set back behind cached_at gives age 0 instead of a bad difference. For an entry
      // cached at 1000, time 1599 gives 599 and is used; 1600 gives 600 and the profile is looked
      // up again.
      const auto age = now2 >= store.user_cache()->cached_at ? now2 - store.user_cache()->cached_at : 0;
      if (age <= 599) co_return Answer(store.user_cache()->user);
    }
  }
  // Read from the store again, since a renewal may have saved a newer ID token than the one in
  // `session`.
  if (auto u = user_from_stored_id_token(*auth)) {
    if (has_profile(*u)) {
      cache_user(*auth, *u, access);
      co_return Answer(std::move(*u));
    }
    if (auto full = co_await complete_profile(auth, *u, access)) {
      cache_user(*auth, *full, access);
      co_return Answer(std::move(*full));
    }
    co_return Answer(std::move(*u));  // the subject at least; asked again next time
  }

  // Reached only when the stored ID token is missing or does not decode.
  auto info = co_await fetch_userinfo_detailed(auth, access);
  if (info) {
    cache_user(*auth, *info, access);
    co_return Answer(std::move(*info));
  }
  log::warn(kTarget, "auth_session: userinfo failed (" + info.error().message +
                         ") — token valid, keeping cached session");
  // Here an entry that failed the token or age check above is still good enough.
  if (auto u = cached_user_any(auth->store())) co_return Answer(std::move(*u));
  // An unreachable identity provider says nothing about the session: keep it for the next try.
  if (info.error().transient) co_return Answer();
  // A lasting refusal, such as a 401, with no user to show ends the session.
  co_await clear_if_current(auth, access);
  co_return Answer();
}

// The token itself is not used, only whether getting it failed. Nobody waits for this task, so its
// outcome shows only in the log and in the cleared session.
awaitable<void> auth_session_warm(std::shared_ptr<Auth> auth_arg, std::string seen_access_token) {
  const std::shared_ptr<Auth> auth = std::move(auth_arg);
  auto token = co_await auth->get_access_token();
  if (token) co_return;
  const auto& e = token.error();
  if (e.kind == TokenError::Kind::Transient) {
    log::warn(kTarget, "auth_session warm: transient (" + e.message + ") — сессию держим");
    co_return;
  }
  log::info(kTarget, "auth_session warm: credentials rejected (" + e.message + ") — clearing session");
  std::string seen = seen_access_token;
  co_await clear_if_current(auth, seen);
}

// Success means that the local session was cleared; a failed revocation is only logged.
awaitable<Result<void, std::string>> keycloak_logout(std::shared_ptr<Auth> auth_arg, app::AppStatePtr state,
                                                     std::function<void(const app::AppStatePtr&)> stop_dictation) {
  const std::shared_ptr<Auth> auth = std::move(auth_arg);
  // Calling an empty std::function would throw, so a missing hook is skipped.
  if (stop_dictation) stop_dictation(state);

  // Held to the end: a renewal between the read and the clear could otherwise store a new refresh
  // token that was never revoked.
  auto guard = co_await auth->refresh_lock().lock();

  // Stays empty when the read fails, which skips the revocation but not the clearing.
  std::optional<TokenBundle> session;
  {
    Result<std::optional<TokenBundle>, std::string> read = unexpected(std::string());
    std::optional<std::string> fault;
    try {
      auto job = [auth] { return auth->store().read_session(); };
      read = co_await rt::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      fault = e.what();
    }
    if (fault) {
      log::warn(kTarget, "keycloak_logout: keychain read task failed, skip server revoke", {{"error", *fault}});
    } else if (!read) {
      log::warn(kTarget, "keycloak_logout: keychain read failed, skip server revoke", {{"error", read.error()}});
    } else {
      session = *read;
    }
  }

  if (session && session->refresh_token) {
    // Token revocation (RFC 7009): revoking the refresh token ends the grant it belongs to. The
    // end-session endpoint is for the browser and does not revoke a token posted to it.
    http::Request req;
    req.method = "POST";
    req.url = auth->keycloak_oidc_base() + "/revoke";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Both values are encoded because a raw "&" or "+" in a token would change the form's meaning.
    req.body = "token=" + form_urlencode(*session->refresh_token) + "&token_type_hint=refresh_token&client_id=" +
               form_urlencode(kClientId);
    // Renewals wait on the refresh lock during this request, so the limit bounds their delay too.
    req.timeout = LOGOUT_REVOKE_TIMEOUT;
    auto sent = co_await auth->http_client().perform_async(std::move(req));
    const http::Exchange ex = http::exchange_of(std::move(sent));
    const auto failure = http::reply_failure(ex, {.ignore_body = true});
    if (!failure) {
      log::info(kTarget, "keycloak_logout: refresh token revoked", {{"status", static_cast<std::int64_t>(ex.status)}});
    } else if (failure->sent()) {
      // A refusal is logged with the provider's error code, if it gave one.
      std::string error = "none";
      // A body that is not JSON leaves "none". The cut keeps a long code from filling the log: of
      // 200 characters, 64 are written.
      try {
        const Json j = json::parse(ex.body());
        if (j.is_object() && j.contains("error") && j["error"].is_string()) error = j["error"].get<std::string>().substr(0, 64);
      } catch (const std::exception&) {
      }
      log::warn(kTarget, "keycloak_logout: server revoke rejected",
                {{"status", static_cast<std::int64_t>(ex.status)}, {"error", error}});
    } else if (ex.send_error->kind == http::Error::Kind::Timeout) {
      log::warn(kTarget, "keycloak_logout: server revoke timed out");
    } else {
      log::warn(kTarget, "keycloak_logout: server revoke failed", {{"error", http::error_text(*ex.send_error)}});
    }
  }

  // Starts out as success, so `fault` must be tested first or a job that threw would pass for a
  // finished sign-out.
  Result<void, std::string> cleared;
  std::optional<std::string> fault;
  try {
    auto job = [auth] { return auth->store().clear_session(); };
    cleared = co_await rt::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (fault) co_return unexpected("выход: задача прервана: " + *fault);
  if (!cleared) co_return unexpected(cleared.error());
  log::info(kTarget, "keycloak_logout: tokens cleared");
  co_return Result<void, std::string>();
}

namespace {

// Maps the three outcomes for the caller: an error text becomes a CommandError, no user becomes
// JSON null, and a user becomes its JSON.
awaitable<OJson> auth_session_command(std::shared_ptr<Auth> auth_arg) {
  std::shared_ptr<Auth> auth = std::move(auth_arg);
  auto r = co_await auth_session(std::move(auth));
  if (!r) throw cmd::CommandError(r.error());
  if (!*r) co_return OJson(nullptr);
  co_return (*r)->to_json();
}

awaitable<OJson> keycloak_logout_command(std::shared_ptr<Auth> auth_arg, app::AppStatePtr state_arg,
                                         std::function<void(const app::AppStatePtr&)> stop_dictation_arg) {
  std::shared_ptr<Auth> auth = std::move(auth_arg);
  app::AppStatePtr state = std::move(state_arg);
  auto stop_dictation = std::move(stop_dictation_arg);
  auto r = co_await keycloak_logout(std::move(auth), std::move(state), std::move(stop_dictation));
  if (!r) throw cmd::CommandError(r.error());
  co_return OJson(nullptr);
}

}  // namespace

// The handlers keep copies of `auth` and of the stop hook, so they do not depend on `services`
// living on. A hook set there after this call is not seen.
void add_session_commands(cmd::CommandTable& table, const app::Services& services) {
  const auto auth = services.auth;
  // A plain lambda, not a coroutine: it passes `auth` by value into the coroutine, which then
  // needs nothing from the lambda's captures.
  auto session = [auth](cmd::CallContext, cmd::Args) { return auth_session_command(auth); };
  auto logout = [auth, stop = services.exit_steps.dictation_stop](cmd::CallContext ctx, cmd::Args) {
    return keycloak_logout_command(auth, ctx.state, stop);
  };
  table.add(std::vector<cmd::Command>{
      cmd::Command{"auth_session", {}, cmd::AsyncBody(session), cmd::kHomeOnly},
      cmd::Command{"keycloak_logout", {}, cmd::AsyncBody(logout), cmd::kHomeOnly},
  });
}

}  // namespace tulor::auth

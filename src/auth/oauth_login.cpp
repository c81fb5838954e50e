#include "auth/oauth_login.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/queue.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "auth/http_shared.hpp"
#include "auth/loopback_redirect.hpp"
#include "auth/tokens.hpp"
#include "app/app_hooks.hpp"
#include "cmd/commands.hpp"
#include "app/services.hpp"

namespace tulor::auth {

namespace {

constexpr std::string_view kTarget = "tulor_assistant_lib::auth";


std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random generator failed");
  return out;
}

std::string make_verifier() {
  static constexpr std::string_view kSet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  static_assert(kSet.size() == 66);
  // Rejection sampling keeps the draw uniform: 198 = 3 * 66.
  std::string out;
  while (out.size() < 96) {
    for (unsigned char b : random_bytes(128)) {
      if (b >= 198) continue;
      out += kSet[b % 66];
      if (out.size() == 96) break;
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && text::hex_digit_value(s[i + 1]) >= 0 && text::hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(text::hex_digit_value(s[i + 1]) * 16 + text::hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return text::utf8_lossy(out);
}

// application/x-www-form-urlencoded pairs; a repeated name keeps its last value.
std::map<std::string, std::string> query_pairs(std::string_view query) {
  std::map<std::string, std::string> out;
  if (query.empty()) return out;
  for (const auto& piece : text::split(query, '&')) {
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string name = form_decode(std::string_view(piece).substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : form_decode(std::string_view(piece).substr(eq + 1));
    out[name] = value;
  }
  return out;
}

awaitable<void> login_warmup_get(std::shared_ptr<http::Client> client_arg, std::string url) {
  const std::shared_ptr<http::Client> client = std::move(client_arg);
  try {
    http::Request req;
    req.url = url;
    req.timeout = WARMUP_TIMEOUT;
    (void)co_await client->perform_async(std::move(req));
  } catch (...) {
  }
}

void restore_home_after_login(rt::Runtime& runtime, const app::Hooks& hooks, const std::string& window) {
  runtime.post_to_main([hooks, window] {
    try {
      if (hooks.restore_window) hooks.restore_window(window);
    } catch (const std::exception& e) {
      log::warn(kTarget, "keycloak_login: bringing home forward failed", {{"error", e.what()}});
    }
  });
}

// Runs on every way out once armed, also when the command is abandoned while it waits; a flow that
// a newer one replaced leaves the window to that one.
struct RestoreHome {
  rt::Runtime& runtime;
  const app::Hooks& hooks;
  std::string window;
  bool armed = true;
  ~RestoreHome() {
    if (armed) restore_home_after_login(runtime, hooks, window);
  }
};

}  // namespace

// The browser sign-in waiting for its redirect. At most one waits: a new sign-in ("Открыть снова", or
// "Войти" after the page gave up) ends the earlier one, whose loopback server then closes, instead of
// leaving two servers and two browser tabs that each could complete a sign-in.
struct LoginFlight {
  std::mutex m;
  std::optional<Sender<std::string>> tx;  // taken by the first redirect, or by the flow that replaces this one
};

namespace {

void replace_current_flight(Auth& auth, const std::shared_ptr<LoginFlight>& next) {
  const std::shared_ptr<LoginFlight> prev = auth.replace_login_flight(next);
  if (!prev) return;
  std::optional<Sender<std::string>> sender;
  {
    std::lock_guard lock(prev->m);
    sender.swap(prev->tx);
  }
  if (sender) (void)sender->send(std::string());  // wakes the earlier flow; an empty address = replaced
}

std::string page_html() {
  return R"HTML(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Тулор Ассистент</title>
<style>
  html, body { height: 100%; }
  body {
    margin: 0;
    display: flex;
    align-items: center;
    justify-content: center;
    min-height: 100vh;
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
    background: #fafafa;
    color: color-mix(in srgb, #050a0f 62%, #fafafa);
  }
  .card { text-align: center; max-width: 440px; padding: 40px 32px; }
  .icon {
    width: 64px; height: 64px; border-radius: 50%; background: #0247b9;
    display: flex; align-items: center; justify-content: center; margin: 0 auto 22px;
  }
  .icon svg { width: 32px; height: 32px; }
  h1 { font-size: 21px; font-weight: 600; color: #050a0f; margin: 0 0 10px; }
  p { font-size: 14px; line-height: 1.55; margin: 0; color: color-mix(in srgb, #050a0f 55%, #fafafa); }
</style>
</head>
<body>
<div class="card">
  <div class="icon"><svg viewBox="0 0 24 24" fill="none" stroke="#ffffff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"><path d="M5 13l4 4L19 7"/></svg></div>
  <h1>Вход выполнен</h1>
  <p>Можно закрыть эту вкладку и вернуться в приложение «Тулор Ассистент».</p>
</div>
<script>setTimeout(function () { try { window.close(); } catch (e) {} }, 700);</script>
</body>
</html>
)HTML";
}

// How the user-info and token replies read: a failure names the request and what went wrong.
constexpr http::ReplyRules kUserinfoReply{
    .not_sent = [](const http::Error& e) { return "userinfo request: " + http::error_text(e); },
    .refused = [](const http::Exchange& ex) { return refusal_text("userinfo", ex); },
    .broken_off = [](const http::Error& e) { return "userinfo body: " + http::error_text(e); },
};
constexpr http::ReplyRules kTokenReply{
    .not_sent = [](const http::Error& e) { return "token request: " + http::error_text(e); },
    .refused = [](const http::Exchange& ex) { return refusal_text("token endpoint", ex); },
    .broken_off = [](const http::Error& e) { return "token body: " + http::error_text(e); },
};

}  // namespace

const std::string& login_success_page() {
  static const std::string page = page_html();
  return page;
}


std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return text::base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

PkceValues make_pkce_values() {
  PkceValues v;
  v.verifier = make_verifier();
  v.challenge = pkce_challenge(v.verifier);
  v.state = text::base64url_encode_nopad(random_bytes(32));
  return v;
}

Result<AuthUser, std::string> decode_id_token(const Auth& auth, std::string_view token, bool check_exp) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return unexpected(std::string("id_token: не JWT-формат"));
  auto rest = token.substr(dot + 1);
  const auto segment = rest.substr(0, rest.find('.'));
  std::string bytes, err;
  if (!text::base64url_decode_nopad(segment, bytes, err)) return unexpected("id_token base64: " + err);
  Json claims;
  try {
    claims = json::parse(bytes, /*reject_duplicates=*/true);
  } catch (const std::exception& e) {
    return unexpected("id_token JSON: " + std::string(e.what()));
  }
  const std::string& realm = auth.keycloak_realm_url();
  auto member = [&](const char* k) -> const Json* {
    if (!claims.is_object()) return nullptr;
    auto it = claims.find(k);
    return it == claims.end() ? nullptr : &*it;
  };
  const Json* iss = member("iss");
  if (!iss || !iss->is_string() || iss->get<std::string>() != realm) return unexpected(std::string("id_token iss mismatch"));
  const Json* aud = member("aud");
  bool aud_ok = false;
  if (aud && aud->is_string()) aud_ok = aud->get<std::string>() == kClientId;
  if (aud && aud->is_array())
    for (const auto& a : *aud)
      if (a.is_string() && a.get<std::string>() == kClientId) aud_ok = true;
  if (!aud_ok) return unexpected(std::string("id_token aud mismatch"));
  const Json* azp = member("azp");
  if (azp && azp->is_string() && azp->get<std::string>() != kClientId)
    return unexpected(std::string("id_token azp mismatch"));
  if (check_exp) {
    const Json* exp = member("exp");
    if (!exp || !exp->is_number_unsigned() || exp->get<std::uint64_t>() <= auth.now_unix_secs())
      return unexpected(std::string("id_token expired"));
  }
  try {
    return AuthUser::from_json(claims);
  } catch (const std::exception&) {
    return unexpected(std::string("id_token claims incomplete"));
  }
}

awaitable<Result<AuthUser, UserinfoFailure>> fetch_userinfo_detailed(std::shared_ptr<Auth> auth_arg,
                                                                    std::string access_token) {
  const std::shared_ptr<Auth> auth = std::move(auth_arg);
  http::Request req;
  req.url = auth->keycloak_oidc_base() + "/userinfo";
  req.headers = {{"Authorization", "Bearer " + access_token}};
  auto sent = co_await auth->http_client().perform_async(std::move(req));
  const http::Exchange ex = http::exchange_of(std::move(sent));
  if (auto failure = http::reply_failure(ex, kUserinfoReply))
    co_return unexpected(UserinfoFailure{std::move(failure->text), failure->passing()});
  try {
    co_return AuthUser::from_json(json::parse(ex.body(), /*reject_duplicates=*/true));
  } catch (const std::exception& e) {
    co_return unexpected(UserinfoFailure{"userinfo parse: " + std::string(e.what()), false});
  }
}

bool has_profile(const AuthUser& u) { return u.name || u.email || u.preferred_username || u.picture; }

awaitable<std::optional<AuthUser>> complete_profile(std::shared_ptr<Auth> auth_arg, AuthUser id_token_user,
                                                    std::string access_token) {
  std::shared_ptr<Auth> auth = std::move(auth_arg);
  const AuthUser subject = std::move(id_token_user);
  auto info = co_await fetch_userinfo_detailed(std::move(auth), std::move(access_token));
  if (!info) {
    log::warn(kTarget, "userinfo failed (" + info.error().message + ") — the ID token names only the subject");
    co_return std::nullopt;
  }
  // Another subject's profile must never be shown for this session.
  if (info->sub != subject.sub) {
    log::warn(kTarget, "userinfo names another subject than the ID token — profile ignored");
    co_return std::nullopt;
  }
  co_return std::move(*info);
}

awaitable<Result<AuthUser, std::string>> fetch_userinfo(std::shared_ptr<Auth> auth_arg, std::string access_token) {
  std::shared_ptr<Auth> auth = std::move(auth_arg);
  std::string token = access_token;
  auto r = co_await fetch_userinfo_detailed(std::move(auth), std::move(token));
  if (!r) co_return unexpected(r.error().message);
  co_return std::move(*r);
}

std::string login_timeout_text(std::chrono::milliseconds limit) {
  const auto ms = std::max<std::int64_t>(limit.count(), 0);
  std::string secs = std::to_string(ms / 1000);
  if (const auto frac = ms % 1000) {
    std::string digits = std::to_string(1000 + frac).substr(1);  // three digits, leading zeros kept
    digits.erase(digits.find_last_not_of('0') + 1);
    secs += "." + digits;
  }
  return "login timeout (" + secs + " s)";
}

namespace {

// The loopback server waiting for the browser's redirect, and the wait for its first address.
struct RedirectWait {
  std::unique_ptr<LoopbackRedirectServer> server;  // stopped on every way out
  Receiver<std::string> rx;
  std::string redirect_uri;
};

// Warms the connections the sign-in is about to need while the user is still in the browser.
void warm_up_login_hosts(rt::Runtime& runtime, const Auth& auth) {
  std::string warm_site = auth.site_url() + "/login";
  std::string warm_idp = auth.keycloak_oidc_base() + "/userinfo";
  rt::detach(runtime, login_warmup_get(auth.shared_http_client(), std::move(warm_site)), "login warm-up");
  rt::detach(runtime, login_warmup_get(auth.shared_http_client(), std::move(warm_idp)), "login warm-up");
}

// Starts the loopback server; only the first address the browser sends counts, and a newer sign-in
// replaces this one's wait.
Result<RedirectWait, std::string> start_redirect_wait(Auth& auth) {
  auto [tx, rx] = OneShot<std::string>::make();
  auto slot = std::make_shared<LoginFlight>();
  slot->tx.emplace(std::move(tx));
  replace_current_flight(auth, slot);
  auto started = LoopbackRedirectServer::start(login_success_page(), [slot](const std::string& url) {
    std::optional<Sender<std::string>> sender;
    {
      std::lock_guard lock(slot->m);
      sender.swap(slot->tx);
    }
    if (sender) (void)sender->send(url);
  });
  if (!started) return unexpected("oauth server: " + started.error());
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string((*started)->port()) + "/callback";
  return RedirectWait{std::move(*started), std::move(rx), redirect_uri};
}

std::string login_page_url(const Auth& auth, const PkceValues& pkce, const std::string& redirect_uri) {
  return auth.site_url() + "/login?desktop=1&redirect_uri=" + form_urlencode(redirect_uri) + "&state=" + pkce.state +
         "&code_challenge=" + pkce.challenge + "&code_challenge_method=S256";
}

Result<void, std::string> open_login_page(const app::Hooks& hooks, const std::string& login_url) {
  if (!hooks.open_url) return unexpected(std::string("open browser: no browser opener is available"));
  bool opened = false;
  std::string why = "the system browser could not be started";
  try {
    opened = hooks.open_url(login_url);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!opened) return unexpected("open browser: " + why);
  return {};
}

// The authorization code of the browser's redirect, checked: a loopback address, this sign-in's
// state, no error from the identity provider.
Result<std::string, std::string> code_of_redirect(const std::string& redirect, const std::string& state) {
  const auto parsed = url::parse(redirect);
  if (!parsed) return unexpected("redirect URL parse: " + parsed.error());
  if (parsed->host != "127.0.0.1") return unexpected(std::string("redirect origin is not loopback"));
  const auto pairs = query_pairs(parsed->query.value_or(""));
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = pairs.find(k);
    if (it == pairs.end()) return std::nullopt;
    return it->second;
  };
  if (get("state") != state) return unexpected(std::string("state mismatch — possible CSRF"));
  if (auto error = get("error"))
    return unexpected("keycloak error: " + *error + " — " + get("error_description").value_or("unknown error"));
  const auto code = get("code");
  if (!code) return unexpected(std::string("no authorization code in redirect"));
  return *code;
}

// Trades the code for tokens (once: a code is good for one exchange).
awaitable<Result<TokenBundle, std::string>> exchange_code(std::shared_ptr<Auth> auth_arg, std::string code_arg,
                                                           std::string verifier_arg, std::string redirect_uri_arg) {
  const std::shared_ptr<Auth> auth = std::move(auth_arg);
  OJson body = OJson::object();
  body["code"] = std::move(code_arg);
  body["code_verifier"] = std::move(verifier_arg);
  body["redirect_uri"] = std::move(redirect_uri_arg);
  http::Request req;
  req.method = "POST";
  req.url = auth->site_url() + "/api/v1/auth/desktop/exchange";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::dump(body);
  req.one_shot = true;
  auto sent = co_await auth->http_client().perform_async(std::move(req));
  const http::Exchange ex = http::exchange_of(std::move(sent));
  if (auto failure = http::reply_failure(ex, kTokenReply)) co_return unexpected(std::move(failure->text));
  auto tokens = auth->parse_token_response(ex.body());
  if (!tokens) co_return unexpected(tokens.error());
  co_return TokenBundle{tokens->access_token, tokens->refresh_token, tokens->expires_at, tokens->id_token,
                        tokens->lifetime};
}

// The signed-in user: from the ID token, completed by the provider's userinfo when the token names
// only the subject; `complete` is false when the profile stayed bare.
awaitable<Result<AuthUser, std::string>> user_of_tokens(std::shared_ptr<Auth> auth_arg, TokenBundle bundle_arg,
                                                        bool* complete) {
  const std::shared_ptr<Auth> auth = std::move(auth_arg);
  const TokenBundle bundle = std::move(bundle_arg);
  if (!bundle.id_token) co_return co_await fetch_userinfo(auth, bundle.access_token);
  Result<AuthUser, std::string> user = decode_id_token(*auth, *bundle.id_token, /*check_exp=*/true);
  if (!user) {
    log::debug(kTarget, "keycloak_login: id_token decode failed (" + user.error() + ") — userinfo fallback");
    co_return co_await fetch_userinfo(auth, bundle.access_token);
  }
  if (!has_profile(*user)) {
    if (auto full = co_await complete_profile(auth, *user, bundle.access_token)) user = std::move(*full);
    else *complete = false;
  }
  co_return std::move(user);
}

// Stores the session (on the blocking pool, beside the profile look-up) and caches the profile.
awaitable<Result<AuthUser, std::string>> sign_in_with(std::shared_ptr<Auth> auth_arg, TokenBundle bundle_arg) {
  const std::shared_ptr<Auth> auth = std::move(auth_arg);
  const TokenBundle bundle = std::move(bundle_arg);
  const auto here = co_await asio::this_coro::executor;
  rt::Runtime& runtime = rt::Runtime::of(here);
  auto refresh_guard = co_await auth->refresh_lock().lock();
  auto store_fn = [auth, bundle] { return auth->store().store_signed_in_session(bundle); };
  auto store = rt::spawn(runtime, rt::run_blocking(std::move(store_fn)));
  bool complete = true;  // a profile worth caching, not just the subject
  Result<AuthUser, std::string> user = co_await user_of_tokens(auth, bundle, &complete);

  Result<void, std::string> stored;
  std::optional<std::string> store_fault;
  try {
    stored = co_await store.join();
  } catch (const std::exception& e) {
    store_fault = e.what();
  }
  if (store_fault) co_return unexpected("сохранение токенов: задача прервана: " + *store_fault);
  if (!stored) co_return unexpected(stored.error());
  if (!user) co_return unexpected(user.error());

  // The new account's profile replaces whatever the previous one left in the cache (a bare subject
  // is not cached, so that the next auth_session asks the provider again).
  if (complete) {
    auto l = auth->store().lock_user_cache();
    auth->store().user_cache() = CachedUser{*user, bundle.access_token, auth->now_unix_secs()};
  }
  co_return std::move(user);
}

}  // namespace

awaitable<Result<AuthUser, std::string>> keycloak_login(std::shared_ptr<Auth> auth_arg, app::Hooks hooks_arg,
                                                       std::chrono::milliseconds timeout) {
  // Coroutine parameters are moved into locals before they are captured or passed on.
  const std::shared_ptr<Auth> auth = std::move(auth_arg);
  const app::Hooks hooks = std::move(hooks_arg);
  const auto here = co_await asio::this_coro::executor;
  rt::Runtime& runtime = rt::Runtime::of(here);

  const PkceValues pkce = make_pkce_values();
  warm_up_login_hosts(runtime, *auth);
  auto wait = start_redirect_wait(*auth);
  if (!wait) co_return unexpected(wait.error());
  if (auto opened = open_login_page(hooks, login_page_url(*auth, pkce, wait->redirect_uri)); !opened)
    co_return unexpected(opened.error());

  // The home window stays where it is while the browser is in front (on this desktop iconifying it
  // made the waiting loopback listener disappear, so the redirect was refused); it is brought
  // forward again once the sign-in ends either way. The command's rule lets only the home window
  // call, so that is the window.
  RestoreHome restore{runtime, hooks, std::string(cmd::kHomeOnly.only)};
  auto waited = co_await wait->rx.wait_for(timeout);
  if (!waited) co_return unexpected(login_timeout_text(timeout));
  if (!*waited) co_return unexpected(std::string("oauth receiver dropped"));
  if ((*waited)->empty()) {
    restore.armed = false;
    log::info(kTarget, "keycloak_login: replaced by a newer sign-in");
    co_return unexpected(std::string("login superseded"));
  }
  auto code = code_of_redirect(**waited, pkce.state);
  if (!code) co_return unexpected(code.error());

  auto bundle = co_await exchange_code(auth, *code, pkce.verifier, wait->redirect_uri);
  if (!bundle) co_return unexpected(bundle.error());
  auto user = co_await sign_in_with(auth, std::move(*bundle));
  if (!user) co_return unexpected(user.error());
  log::info(kTarget, "keycloak_login: authenticated");
  co_return std::move(*user);
}

namespace {

awaitable<OJson> keycloak_login_command(std::shared_ptr<Auth> auth_arg, app::Hooks hooks_arg) {
  std::shared_ptr<Auth> auth = std::move(auth_arg);
  app::Hooks hooks = std::move(hooks_arg);
  auto r = co_await keycloak_login(std::move(auth), std::move(hooks));
  if (!r) throw cmd::CommandError(r.error());
  co_return r->to_json();
}

}  // namespace

void add_login_commands(cmd::CommandTable& table, const app::Services& services) {
  auto body = [auth = services.auth, hooks = services.hooks](cmd::CallContext, cmd::Args) {
    return keycloak_login_command(auth, hooks);
  };
  table.add(std::vector<cmd::Command>{cmd::Command{"keycloak_login", {}, cmd::AsyncBody(body), cmd::kHomeOnly}});
}

}  // namespace tulor::auth

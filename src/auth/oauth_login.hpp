#pragma once
// Browser sign-in: the authorization-code flow with PKCE (S256) through the system browser and a
// loopback redirect, the code exchange at the web platform, and the user's profile from the ID
// token or the identity provider's user-info endpoint.
#include <chrono>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "auth/tokens.hpp"
#include "app/app_hooks.hpp"
#include "cmd/commands.hpp"

namespace tulor::auth {

inline constexpr std::chrono::seconds LOGIN_TIMEOUT{120};
inline constexpr std::chrono::seconds WARMUP_TIMEOUT{10};

/// The whole sign-in (the command is for window "home" only); the signed-in user or one error text.
/// The browser is opened and the home window brought back through `hooks`; `timeout`: how long the
/// user has to finish in the browser.
awaitable<Result<AuthUser, std::string>> keycloak_login(std::shared_ptr<Auth> auth, app::Hooks hooks,
                                                       std::chrono::milliseconds timeout = LOGIN_TIMEOUT);

/// The failure of a sign-in that waited `limit` for the browser: "login timeout (120 s)" for the
/// usual limit, the real one otherwise ("login timeout (0.3 s)").
std::string login_timeout_text(std::chrono::milliseconds limit);

/// The user from an ID token's claims (signature not checked: the token comes straight from our
/// own token exchange over TLS, or from our keychain). The issuer must be `auth`'s realm and, with
/// `check_exp`, the expiry after `auth`'s now.
Result<AuthUser, std::string> decode_id_token(const Auth& auth, std::string_view token, bool check_exp);

/// The user-info endpoint's answer for this access token.
awaitable<Result<AuthUser, std::string>> fetch_userinfo(std::shared_ptr<Auth> auth, std::string access_token);

/// As fetch_userinfo, and whether the failure may pass (no reply, 408, 429, 5xx).
struct UserinfoFailure {
  std::string message;
  bool transient = false;
};
awaitable<Result<AuthUser, UserinfoFailure>> fetch_userinfo_detailed(std::shared_ptr<Auth> auth,
                                                                    std::string access_token);

/// Whether the claims carry any of the profile (name, e-mail, user name, picture) besides `sub`.
bool has_profile(const AuthUser& user);
/// The profile for a user whose ID token carried only `sub`: the user-info answer when its `sub` is
/// the same; none (logged) when the endpoint fails or names another subject.
awaitable<std::optional<AuthUser>> complete_profile(std::shared_ptr<Auth> auth, AuthUser id_token_user,
                                                    std::string access_token);

/// The page the loopback server shows in the browser tab.
const std::string& login_success_page();

/// PKCE and state values of one attempt.
struct PkceValues {
  std::string verifier;   // 96 characters of the unreserved set
  std::string challenge;  // base64url(SHA-256(verifier)), no padding
  std::string state;      // 32 random bytes, base64url, no padding
};
PkceValues make_pkce_values();
std::string pkce_challenge(std::string_view verifier);

/// Adds this module's commands to the application's command table (called by the composition root).
void add_login_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::auth

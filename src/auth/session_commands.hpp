#pragma once
// Who is signed in (`auth_session`, answered from local state whenever it can be, with the renewal
// left to `auth_session_warm`) and sign-out (`keycloak_logout`).
#include <functional>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "auth/tokens.hpp"
#include "app/app_state.hpp"
#include "cmd/commands.hpp"

namespace tulor::auth {

/// The signed-in user, or none; fails only on a failed session read. (The command `auth_session`
/// is for window "home" only.)
awaitable<Result<std::optional<AuthUser>, std::string>> auth_session(std::shared_ptr<Auth> auth);
/// Renews the session in the background; clears it when the identity provider rejects it and the
/// in-memory session still holds `seen_access_token`.
awaitable<void> auth_session_warm(std::shared_ptr<Auth> auth, std::string seen_access_token);
/// Stops dictation, revokes the refresh token at the identity provider's revocation endpoint
/// (at most 3 s, only logged), clears the stored session and both caches.
/// `stop_dictation` (may be empty) stops a question being dictated first.
awaitable<Result<void, std::string>> keycloak_logout(std::shared_ptr<Auth> auth, app::AppStatePtr state,
                                                     std::function<void(const app::AppStatePtr&)> stop_dictation);

inline constexpr std::chrono::seconds LOGOUT_REVOKE_TIMEOUT{3};

/// Adds this module's commands to the application's command table (called by the composition root).
void add_session_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::auth

#pragma once
// Connection checks that do no work at the back ends: the start-up warm-ups (start-up tasks of the
// composition root, which the setup step spawns once) and the `test_backend` and `get_diagnostics` commands.
#include <memory>

#include "app/services.hpp"
#include "core/runtime.hpp"
#include "auth/tokens.hpp"
#include "cmd/commands.hpp"

namespace tulor::diagnostics {

/// GET of the back end's health endpoint (5 s) through `auth`'s client, outcome only logged.
awaitable<void> prewarm_backend(std::shared_ptr<auth::Auth> auth);
/// GET of the identity provider's user-info endpoint without a token (10 s), outcome only logged.
awaitable<void> prewarm_auth(std::shared_ptr<auth::Auth> auth);

/// Adds this module's commands to the application's command table (called by the composition root).
void add_diagnostics_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::diagnostics

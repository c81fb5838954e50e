#pragma once
// Connection checks that do no work at the back ends: the start-up warm-ups (start-up tasks of the
// composition root, which the setup step spawns once) and the `test_backend` and `get_diagnostics` commands.
#include "core/runtime.hpp"
#include "cmd/commands.hpp"

namespace tulor::diagnostics {

/// GET of the back end's health endpoint (5 s), outcome only logged.
awaitable<void> prewarm_backend();
/// GET of the identity provider's user-info endpoint without a token (10 s), outcome only logged.
awaitable<void> prewarm_auth();

/// Adds this module's commands to the application's command table (called by the composition root).
void add_diagnostics_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::diagnostics

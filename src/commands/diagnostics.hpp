#pragma once
// Connection checks that do no work at the back ends: the start-up warm-ups (registered as start-up
// tasks, which the setup step spawns once) and the `test_backend` and `get_diagnostics` commands.
#include "core/runtime.hpp"

namespace tulor::diagnostics {

/// GET of the back end's health endpoint (5 s), outcome only logged.
awaitable<void> prewarm_backend();
/// GET of the identity provider's user-info endpoint without a token (10 s), outcome only logged.
awaitable<void> prewarm_auth();

}  // namespace tulor::diagnostics

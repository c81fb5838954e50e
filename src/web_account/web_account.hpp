#pragma once
// The user's profile on the web platform: the record, e-mail verification and the avatar.
#include "app/services.hpp"
#include "cmd/commands.hpp"

namespace tulor::web_account {

/// Adds this module's commands to the application's command table (called by the composition root).
void add_web_account_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::web_account

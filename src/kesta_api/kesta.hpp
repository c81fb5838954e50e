#pragma once
// The user's profile on the web platform: the record, e-mail verification and the avatar.
#include "lib/commands.hpp"

namespace tulor::kesta {

/// Adds this module's commands to the application's command table (called by the composition root).
void add_kesta_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::kesta

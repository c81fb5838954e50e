#pragma once
// The shell's built-in commands ("plugin:<group>|<command>") that the pages use, behind the
// per-window lists of the configuration. They are commands of the same type and table as the
// application's; each body reads its arguments as the shell's own page API sends them. Window
// operations act on the calling window.
#include <string>

#include "app/services.hpp"
#include "core/json.hpp"
#include "cmd/commands.hpp"

namespace tulor::cmd {

/// Adds the built-in commands to the application's command table (called by the composition root).
void add_builtin_commands(cmd::CommandTable& table, const app::Services& services);

/// Runs one built-in command of `table` for a page of window `window`. Throws cmd::CommandError with
/// the refusal ("Command … not allowed by ACL", "plugin … not found", "Command … not found") or the
/// command's own error.
OJson call(const cmd::CommandTable& table, const std::string& id, const Json& args, const std::string& window);

}  // namespace tulor::cmd

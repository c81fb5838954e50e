#pragma once
// The shell's built-in commands ("plugin:<group>|<command>") that the pages use, behind the
// per-window lists of the configuration. Window operations act on the calling window.
#include <string>

#include "core/json.hpp"

namespace tulor::builtin {

/// Runs one built-in command for a page of window `window`. Throws cmd::CommandError with the
/// refusal ("Command … not allowed by ACL", "plugin … not found", "Command … not found") or the
/// command's own error.
OJson call(const std::string& id, const Json& args, const std::string& window);

}  // namespace tulor::builtin

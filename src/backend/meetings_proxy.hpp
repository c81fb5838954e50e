#pragma once
// The allow-listed proxy to the assistant back end's meetings, profiles, account and legal paths,
// and the end of the current meeting.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "app/services.hpp"
#include "cmd/commands.hpp"

namespace tulor::backend {

/// The checks `meetings_api_request` makes before it asks for a token, in their order: characters,
/// traversal, allow-list, calling window. Returns the error text of the first that fails.
std::optional<std::string> check_meetings_request(std::string_view method_upper, std::string_view path,
                                                  std::string_view window);

/// Upper-cases a method by the Unicode mapping (ASCII letters and the UTF-8 letters with a simple
/// one-to-one mapping).
std::string upper_method(std::string_view method);

/// Adds this module's commands to the application's command table (called by the composition root).
void add_meetings_proxy_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::backend

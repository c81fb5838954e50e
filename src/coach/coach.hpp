#pragma once
// AI answers: one request to the back end's answer endpoint, read as a server-sent-events stream and
// forwarded piece by piece to the calling page. A newer request or `cancel_coach_stream` ends the
// running one quietly.
#include <string>
#include <string_view>
#include "app/services.hpp"
#include "cmd/commands.hpp"

namespace tulor::coach {

struct SseBlock {
  std::string event = "message";
  std::string data;
};

/// One block (the text between two "\n\n" separators) to its event name and data text.
SseBlock parse_sse_block(std::string_view block);

/// Adds this module's commands to the application's command table (called by the composition root).
void add_coach_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::coach

#pragma once
// AI answers: one request to the back end's answer endpoint, read as a server-sent-events stream and
// forwarded piece by piece to the calling page. A newer request or `cancel_coach_stream` ends the
// running one quietly.
#include <string>
#include <string_view>

namespace tulor::coach {

struct SseBlock {
  std::string event = "message";
  std::string data;
};

/// One block (the text between two "\n\n" separators) to its event name and data text.
SseBlock parse_sse_block(std::string_view block);

}  // namespace tulor::coach

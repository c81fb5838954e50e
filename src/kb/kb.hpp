#pragma once
// The knowledge base of an assistant profile: list, upload, delete, usage and extracted text.
#include <chrono>
#include <string>
#include <string_view>
#include "app/services.hpp"
#include "cmd/commands.hpp"

namespace tulor::kb {

/// A non-empty id made only of A-Z, a-z, 0-9, "-" and "_".
bool validate_kb_id(std::string_view id);

/// Content type sent with an uploaded document, chosen by the file name's extension.
std::string content_type_for(std::string_view name);

/// The upload's retry timing (Services.kb_upload; tests shorten it).
struct UploadTiming {
  std::chrono::milliseconds budget{300000};
  std::chrono::milliseconds pause{1500};
  std::chrono::milliseconds min_left{5000};
};

/// Adds this module's commands to the application's command table (called by the composition root).
void add_kb_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::kb

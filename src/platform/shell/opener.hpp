#pragma once
// Opens a link in the user's default program: `xdg-open <url>` started with an argument list, never
// through a shell. Callers check the link against their pattern first.
#include <string>

namespace tulor::shell {

/// Starts the opener; false with `error` set when it could not be started.
bool open_with_system(const std::string& url, std::string* error = nullptr);

}  // namespace tulor::shell

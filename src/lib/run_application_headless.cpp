#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "lib/startup.hpp"

namespace tulor {

// Until the desktop shell is assembled, the process ends after start-up; the short pause lets the
// log task ship the start-up line.
int run_application(const std::string& session_id) {
  log::info(log::kLib, "shell not assembled yet: start-up finished", {{"session_id", session_id}});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return 0;
}

}  // namespace tulor

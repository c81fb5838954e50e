#pragma once
// Background tasks that the setup step starts on the application's runtime once the windows are up (the
// start-up update check, the back-end and sign-in warm-ups). The composition root lists them;
// outcomes are only logged.
#include <functional>
#include <string>

#include "core/runtime.hpp"

namespace tulor::root {

struct StartupTask {
  std::string name;
  std::function<awaitable<void>()> run;
};

}  // namespace tulor::root

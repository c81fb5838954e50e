#pragma once
// Background tasks that the setup step starts on the shared runtime once the windows are up (the
// start-up update check, the back-end and sign-in warm-ups). Services register theirs at
// static-initialisation time with TULOR_REGISTER_STARTUP_TASK; outcomes are only logged.
#include <functional>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace tulor::startup_tasks {

struct Task {
  std::string name;
  std::function<awaitable<void>()> run;
};

bool add(Task task);
std::vector<Task> all();

}  // namespace tulor::startup_tasks

#define TULOR_STARTUP_CONCAT2(a, b) a##b
#define TULOR_STARTUP_CONCAT(a, b) TULOR_STARTUP_CONCAT2(a, b)
#define TULOR_REGISTER_STARTUP_TASK(name, fn) \
  static const bool TULOR_STARTUP_CONCAT(tulor_startup_task_, __LINE__) = ::tulor::startup_tasks::add({name, fn})

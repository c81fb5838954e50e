#pragma once
// Runs this process's GTK main loop until a condition holds (or the time is up).
#include <glib.h>

#include <chrono>
#include <thread>

namespace tulor::testing {

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace tulor::testing

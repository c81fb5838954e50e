/*
 * Holds one process-wide set of hooks behind a mutex and hands out copies, so callers invoke them
 * unlocked.
 */
#include "app/app_hooks.hpp"

#include <mutex>

namespace tulor::app {

namespace {
std::mutex g_mutex;
Hooks g_hooks;
}  // namespace

void set_hooks(Hooks h) {
  std::lock_guard lock(g_mutex);
  g_hooks = std::move(h);
}

Hooks hooks() {
  std::lock_guard lock(g_mutex);
  return g_hooks;
}

}  // namespace tulor::app

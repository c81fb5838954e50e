/*
 * Stores one replaceable function for stopping dictation and runs it for callers.
 */
#include "lib/service_hooks.hpp"

#include <mutex>

namespace tulor::service_hooks {

namespace {
std::mutex g_mutex;
AskDictationStop g_ask_dictation_stop;
}  // namespace

void set_ask_dictation_stop(AskDictationStop fn) {
  std::lock_guard lock(g_mutex);
  g_ask_dictation_stop = std::move(fn);
}

void request_ask_dictation_stop(const AppStatePtr& state) {
  AskDictationStop fn;
  {
    std::lock_guard lock(g_mutex);
    // Copied so that the function runs without holding the mutex.
    fn = g_ask_dictation_stop;
  }
  if (fn) fn(state);
}

}  // namespace tulor::service_hooks

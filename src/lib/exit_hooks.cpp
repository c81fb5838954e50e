#include "lib/exit_hooks.hpp"

#include <mutex>

namespace tulor::exit_hooks {

namespace {
std::mutex g_mutex;
std::function<void(const AppStatePtr&)> g_dictation_stop;
std::function<void(const AppStatePtr&)> g_capture_stop;

std::function<void(const AppStatePtr&)> get(const std::function<void(const AppStatePtr&)>& f) {
  std::lock_guard lock(g_mutex);
  return f;
}
}  // namespace

void set_request_ask_dictation_stop(std::function<void(const AppStatePtr&)> fn) {
  std::lock_guard lock(g_mutex);
  g_dictation_stop = std::move(fn);
}
void set_stop_capture_inner(std::function<void(const AppStatePtr&)> fn) {
  std::lock_guard lock(g_mutex);
  g_capture_stop = std::move(fn);
}
void request_ask_dictation_stop(const AppStatePtr& state) {
  if (auto f = get(g_dictation_stop)) f(state);
}
void stop_capture_inner(const AppStatePtr& state) {
  if (auto f = get(g_capture_stop)) f(state);
}

}  // namespace tulor::exit_hooks

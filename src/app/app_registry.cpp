/*
 * Holds the process-wide state pointer and session id under one mutex. Readers get copies, so a
 * pointer taken earlier keeps its AppState alive after set_state replaces it.
 */
#include "app/app_registry.hpp"

#include <mutex>

namespace tulor::app {

namespace {
std::mutex g_mutex;
app::AppStatePtr g_state;
std::optional<std::string> g_session_id;
}  // namespace

app::AppStatePtr state() {
  std::lock_guard lock(g_mutex);
  return g_state;
}
void set_state(app::AppStatePtr s) {
  std::lock_guard lock(g_mutex);
  g_state = std::move(s);
}
std::optional<std::string> session_id() {
  std::lock_guard lock(g_mutex);
  return g_session_id;
}
void set_session_id(std::optional<std::string> id) {
  std::lock_guard lock(g_mutex);
  g_session_id = std::move(id);
}

}  // namespace tulor::app

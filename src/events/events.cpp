#include "events/events.hpp"

#include <mutex>

namespace tulor::events {

namespace {
std::mutex g_mutex;
Sink g_sink;
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

static void deliver(const std::optional<std::string>& target, const std::string& name, const OJson& payload) {
  Sink sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) sink(target, name, json::dump(payload));
}

void emit(const std::string& name, const OJson& payload) { deliver(std::nullopt, name, payload); }
void emit_to(const std::string& window, const std::string& name, const OJson& payload) { deliver(window, name, payload); }

}  // namespace tulor::events

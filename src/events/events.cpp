/*
 * Turns payloads into JSON text for the shared sink; an empty Sink is stored as null, so the sends
 * skip it rather than throw.
 */
#include "events/events.hpp"

namespace tulor::events {

Emitter::Emitter(Sink sink) : sink_(sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr) {}

void Emitter::emit(const std::string& name, const OJson& payload) const {
  if (sink_) (*sink_)(std::nullopt, name, json::dump(payload));
}

void Emitter::emit_to(const std::string& window, const std::string& name, const OJson& payload) const {
  if (sink_) (*sink_)(window, name, json::dump(payload));
}

}  // namespace tulor::events

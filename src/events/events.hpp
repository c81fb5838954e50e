#pragma once
// Events to the pages. The composition root makes one `Emitter` whose sink delivers through the
// shell's bridge, in order, and hands it to the modules in Services; tests make theirs with a
// recording sink.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace tulor::events {

/// target: a window label, or nullopt for every window.
using Sink = std::function<void(const std::optional<std::string>& target, const std::string& name, const std::string& payload_json)>;

/// Sends events to the pages through its sink. Copies share the sink; a default-made emitter has
/// none and sends nowhere (a module built without pages, as in tests that don't look at events).
class Emitter {
 public:
  Emitter() = default;
  explicit Emitter(Sink sink);

  /// Sends `name` with `payload` to every window.
  void emit(const std::string& name, const OJson& payload) const;
  /// Sends `name` with `payload` to one window.
  void emit_to(const std::string& window, const std::string& name, const OJson& payload) const;

 private:
  std::shared_ptr<const Sink> sink_;
};

}  // namespace tulor::events

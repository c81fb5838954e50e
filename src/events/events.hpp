#pragma once
// Events to the pages. The shell installs the sink that delivers them through the bridge, in order;
// tests install a recording sink.
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace tulor::events {

/// target: a window label, or nullopt for every window.
using Sink = std::function<void(const std::optional<std::string>& target, const std::string& name, const std::string& payload_json)>;

void set_sink(Sink sink);

/// Sends `name` with `payload` to every window.
void emit(const std::string& name, const OJson& payload);
/// Sends `name` with `payload` to one window.
void emit_to(const std::string& window, const std::string& name, const OJson& payload);

}  // namespace tulor::events

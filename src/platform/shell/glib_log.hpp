#pragma once
// Messages of GLib and the libraries built on it (GTK, GDK, WebKit, libsoup, libsecret, ...) go
// through our logger like our own: the same filter, the same console lines, the same shipping.
// Their target is "glib::" + the message's log domain ("glib::Gtk", "glib::libsecret").
#include <string>

#include "core/log.hpp"

namespace tulor::shell {

inline constexpr std::string_view kGlibTargetPrefix = "glib::";

/// Installs the GLib log writer (once per process; later calls do nothing). Call it before GTK
/// starts, so that its first messages are routed too.
void route_glib_logs();

/// A GLib log level (GLogLevelFlags, flags ignored) as ours: error and critical -> Error, warning ->
/// Warn, message and info -> Info, debug -> Debug.
log::Level level_of_glib(int glib_level);

}  // namespace tulor::shell

/*
 * Installs a GLib log writer that turns each structured record into one event of our logger, with
 * target and level derived from the record.
 */
#include "platform/shell/glib_log.hpp"

#include <glib.h>

#include <mutex>

namespace tulor::shell {

namespace {

std::string field_text(const GLogField& f) {
  if (!f.value) return {};
  const char* v = static_cast<const char*>(f.value);
  // A negative length marks a NUL-terminated string; otherwise the value is exactly that many
  // bytes.
  return f.length < 0 ? std::string(v) : std::string(v, static_cast<std::size_t>(f.length));
}

GLogWriterOutput write_to_our_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  // Until our logger is installed, GLib's own writer handles the message.
  if (!log::installed()) return g_log_writer_default(level, fields, n, nullptr);
  std::string domain = "default", message;
  for (gsize i = 0; i < n; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
    else if (key == "MESSAGE") message = field_text(fields[i]);
  }
  const log::Level ours = level_of_glib(level);
  const std::string target = std::string(kGlibTargetPrefix) + domain;
  log::write(ours, target, message);  // filtered, printed and shipped like our own events
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

log::Level level_of_glib(int glib_level) {
  // Tests bits, most severe first, so extra flags do not matter: a fatal warning, 16 | 2, gives
  // Warn.
  if (glib_level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (glib_level & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (glib_level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

void route_glib_logs() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_to_our_log, nullptr, nullptr); });
}

}  // namespace tulor::shell

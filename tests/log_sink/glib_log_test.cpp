// Messages of GLib-based libraries reach our logger: the level mapped, our filter applied, the event
// handed to the shipping queue like our own.
#include <glib.h>
#include <gtest/gtest.h>

#include "core/queue.hpp"
#include "log_sink/log_sink.hpp"
#include "platform/shell/glib_log.hpp"

namespace tulor::log_sink {
namespace {

TEST(GlibMessages, RoutedThroughOurLoggerFilteredAndShipped) {
  auto [tx, rx] = BoundedQueue<LogRecord>::make(64);
  // Held by shared_ptr so that copies of the forwarder push through one sender.
  auto sender = std::make_shared<Sender<LogRecord>>(std::move(tx));
  log::LoggerConfig cfg;
  cfg.console = false;
  // The default is info, and two targets depart from it in opposite directions: GLib-GIO loses
  // even its warnings, Gdk gains debug.
  cfg.filter = *log::Filter::parse("info,glib::GLib-GIO=off,glib::Gdk=debug");
  cfg.forwarders.push_back([sender](const log::Event& e) { forward_log_event(e, *sender); });
  log::ScopedLogger scope(cfg);
  shell::route_glib_logs();
  shell::route_glib_logs();  // a second call changes nothing (GLib allows one writer per process)

  // Classic and structured calls, as the libraries make them.
  g_log("Gtk", G_LOG_LEVEL_WARNING, "theme %s not found", "X");
  g_log("libsecret", G_LOG_LEVEL_MESSAGE, "collection locked");
  g_log("WebKit", G_LOG_LEVEL_CRITICAL, "assertion failed");
  // A warning would pass the info default, so only the GLib-GIO rule can drop it.
  g_log_structured("GLib-GIO", G_LOG_LEVEL_WARNING, "MESSAGE", "filtered away");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "below the default level");
  g_log_structured("Gdk", G_LOG_LEVEL_DEBUG, "MESSAGE", "%s", "debug let through for Gdk");
  g_log("Gdk", G_LOG_LEVEL_INFO, "info");

  struct Want {
    const char* level;
    const char* target;
    const char* message;
  };
  const Want want[] = {
      {"WARN", "glib::Gtk", "theme X not found"},
      {"INFO", "glib::libsecret", "collection locked"},
      {"ERROR", "glib::WebKit", "assertion failed"},
      {"DEBUG", "glib::Gdk", "debug let through for Gdk"},
      {"INFO", "glib::Gdk", "info"},
  };
  // Records must come out in the order of the calls; the two filtered calls leave no gap.
  for (const auto& w : want) {
    std::optional<LogRecord> r;
    ASSERT_EQ(rx.try_recv(r), Receiver<LogRecord>::TryResult::Item) << w.message;
    EXPECT_EQ(r->level, w.level);
    EXPECT_EQ(r->target, w.target);
    EXPECT_EQ(r->message, w.message);
  }
  std::optional<LogRecord> extra;
  // Seven calls make five records: Empty here shows that the GLib-GIO warning and Gtk's debug line
  // never reached the queue.
  EXPECT_EQ(rx.try_recv(extra), Receiver<LogRecord>::TryResult::Empty) << (extra ? extra->message : "");
}

TEST(GlibMessages, LevelMapping) {
  // The fatal flag is an extra bit beside the level, so the mapping must ignore it rather than
  // compare the whole value.
  EXPECT_EQ(shell::level_of_glib(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), log::Level::Error);
  // Critical ranks as an error, which is why the WebKit row above expects ERROR.
  EXPECT_EQ(shell::level_of_glib(G_LOG_LEVEL_CRITICAL), log::Level::Error);
  EXPECT_EQ(shell::level_of_glib(G_LOG_LEVEL_WARNING), log::Level::Warn);
  EXPECT_EQ(shell::level_of_glib(G_LOG_LEVEL_MESSAGE), log::Level::Info);
  EXPECT_EQ(shell::level_of_glib(G_LOG_LEVEL_INFO), log::Level::Info);
  EXPECT_EQ(shell::level_of_glib(G_LOG_LEVEL_DEBUG), log::Level::Debug);
}

}  // namespace
}  // namespace tulor::log_sink

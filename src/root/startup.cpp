#include "root/startup.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "build_config.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "config/backend.hpp"
#include "log_sink/log_sink.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace tulor::root {

constexpr std::string_view kTarget = "tulor_assistant_lib::root";

std::string make_session_id() {
  using namespace std::chrono;
  const auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return std::to_string(secs < 0 ? 0 : secs) + "-" + std::to_string(::getpid());
}

int run() {
  // Before the runtime's threads start: this writes the environment.
  shell::set_web_process_environment();
  const std::string session_id = make_session_id();

  // The one runtime of the process: the log shipping task starts on it here, the application's
  // modules run on it later. Never destroyed: the process ends with _Exit while its tasks may still run.
  std::shared_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_shared<rt::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "runtime: %s\n", e.what());
    std::abort();
  }

  const std::string base_url = config::resolve_backend_url();
  const std::optional<std::string> secret = config::resolve_app_secret();

  auto [tx, rx] = BoundedQueue<log_sink::LogRecord>::make(log_sink::kQueueCapacity);
  rt::detach(*runtime, log_sink::run_log_sink(std::move(rx), base_url, secret, session_id), "log shipping");

  log::LoggerConfig cfg;
  const char* filter_value = std::getenv(log::kFilterVariable);
  cfg.filter = log::Filter::from_env_value(filter_value);
  cfg.color = log::color_from_no_color(std::getenv("NO_COLOR"));
  auto sender = std::make_shared<Sender<log_sink::LogRecord>>(std::move(tx));
  cfg.forwarders.push_back([sender](const log::Event& e) { log_sink::forward_log_event(e, *sender); });
  if (!log::install(std::move(cfg))) {
    std::fprintf(stderr, "failed to install the process-wide logger: a logger is already set\n");
    std::abort();
  }

  log::info(kTarget, "tulor-assistant starting", {{"session_id", session_id}});

  return run_application(session_id, std::move(runtime));
}

}  // namespace tulor::root

/*
 * Joins the separately written modules into one application. It passes a single services value to
 * each module's registration function, lists the background work for start-up, and connects the
 * exit path to dictation and capture. The exit steps have to be filled in before an exit is
 * requested, because a step with no function installed is skipped.
 */
#include "lib/composition_root.hpp"

#include "ask_dictation/ask_dictation.hpp"
#include "audio_test/audio_test.hpp"
#include "commands/capture.hpp"
#include "commands/coach.hpp"
#include "commands/devices.hpp"
#include "commands/diagnostics.hpp"
#include "commands/kb.hpp"
#include "commands/screenshot.hpp"
#include "commands/window_commands.hpp"
#include "home_commands/meetings_proxy.hpp"
#include "home_commands/oauth_login.hpp"
#include "home_commands/session_commands.hpp"
#include "kesta_api/kesta.hpp"
#include "lib/builtin_commands.hpp"
#include "lib/app_registry.hpp"
#include "lib/exit_hooks.hpp"
#include "macos_permissions/permissions.hpp"
#include "quick_settings/quick_settings.hpp"
#include "stealth/stealth.hpp"
#include "updater/update_flow.hpp"

namespace tulor::app {

// Every module of the application, once each. A new module adds its line here; a new command of an
// existing module is added in that module's own `add_*_commands`.
void add_application_commands(cmd::CommandTable& table, const Services& services) {
  // The table and services are passed on unchanged; this function adds no command of its own.
  builtin::add_builtin_commands(table, services);
  window_cmds::add_window_commands(table, services);
  capture::add_capture_commands(table, services);
  commands::add_device_commands(table, services);
  audio_test::add_audio_test_commands(table, services);
  ask_dictation::add_ask_dictation_commands(table, services);
  coach::add_coach_commands(table, services);
  screenshot::add_screenshot_commands(table, services);
  kb::add_kb_commands(table, services);
  diagnostics::add_diagnostics_commands(table, services);
  auth::add_session_commands(table, services);
  auth::add_login_commands(table, services);
  proxy::add_meetings_proxy_commands(table, services);
  kesta::add_kesta_commands(table, services);
  quick_settings::add_quick_settings_commands(table, services);
  stealth::add_stealth_commands(table, services);
  permissions::add_permission_commands(table, services);
  update::add_update_commands(table, services);
}

// Building the list starts nothing: the work begins when a task's function is called. The lambdas
// capture copies of the members they need, not the services reference, so a task may run after
// that reference has gone.
std::vector<startup_tasks::Task> startup_task_list(const Services& services) {
  return {
      {"start-up update check",
       [guard = services.update_guard, restart = services.hooks.restart] {
         // The application state is looked up when the task runs, not when the list is built.
         return update::startup_update_check(app::state(), guard, restart);
       }},
      {"prewarm_backend", [auth = services.auth] { return diagnostics::prewarm_backend(auth); }},
      {"prewarm_auth", [auth = services.auth] { return diagnostics::prewarm_auth(auth); }},
  };
}

// Wrapping the two functions in lambdas here spares the exit code from including the dictation and
// capture headers.
void fill_exit_steps() {
  exit_hooks::set_request_ask_dictation_stop([](const AppStatePtr& s) { ask_dictation::request_ask_dictation_stop(s); });
  // The hook passes just the state, so the empty optional is supplied here to say that capture
  // stops without an error.
  exit_hooks::set_stop_capture_inner([](const AppStatePtr& s) { capture::stop_capture_inner(s, std::nullopt); });
}

}  // namespace tulor::app

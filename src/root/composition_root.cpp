/*
 * Wires the application's modules together: one function fills the command table through each
 * module's own add function, one builds the background tasks of the start-up, one names the steps
 * that stop dictation and capture. Nothing but the registration runs here; the tasks and steps are
 * handed back as lambdas that a caller runs later. Only the registration checks that the services
 * are complete, so it comes before the task list, which copies the same members unchecked.
 */
#include "root/composition_root.hpp"

#include "ask_dictation/ask_dictation.hpp"
#include "audio_test/audio_test.hpp"
#include "capture/capture.hpp"
#include "coach/coach.hpp"
#include "capture/devices.hpp"
#include "diagnostics/diagnostics.hpp"
#include "kb/kb.hpp"
#include "screenshot/screenshot.hpp"
#include "windows/window_commands.hpp"
#include "backend/meetings_proxy.hpp"
#include "auth/oauth_login.hpp"
#include "auth/session_commands.hpp"
#include "auth/tokens.hpp"
#include "web_account/web_account.hpp"
#include "cmd/builtin_commands.hpp"
#include "permissions/permissions.hpp"
#include "quick_settings/quick_settings.hpp"
#include "stealth/stealth.hpp"
#include "update/update_flow.hpp"

namespace tulor::root {

// Every module of the application, once each. A new module adds its line here; a new command of an
// existing module is added in that module's own `add_*_commands`.
void add_application_commands(cmd::CommandTable& table, const app::Services& services) {
  // Checked before the first module adds anything, so a failure leaves the table as it was. The
  // shell, the hooks and the exit steps are not part of the check.
  if (!services.runtime || !services.state || !services.auth || !services.update_guard || !services.audio ||
      !services.vad || !services.quick_settings)
    throw std::logic_error(
        "the application's services lack one of: runtime, state, sign-in, update guard, sound server, "
        "voice-activity model, quick settings");
  // All modules add to the same table, so a name used twice shows up at the later of the two
  // calls, when the modules above it have already added theirs.
  cmd::add_builtin_commands(table, services);
  windows::add_window_commands(table, services);
  capture::add_capture_commands(table, services);
  capture::add_device_commands(table, services);
  audio_test::add_audio_test_commands(table, services);
  ask_dictation::add_ask_dictation_commands(table, services);
  coach::add_coach_commands(table, services);
  screenshot::add_screenshot_commands(table, services);
  kb::add_kb_commands(table, services);
  diagnostics::add_diagnostics_commands(table, services);
  auth::add_session_commands(table, services);
  auth::add_login_commands(table, services);
  backend::add_meetings_proxy_commands(table, services);
  web_account::add_web_account_commands(table, services);
  quick_settings::add_quick_settings_commands(table, services);
  stealth::add_stealth_commands(table, services);
  permissions::add_permission_commands(table, services);
  update::add_update_commands(table, services);
}

std::vector<root::StartupTask> startup_task_list(const app::Services& services) {
  // The tasks capture copies of single members because `services` is only a reference here and may
  // be gone when a task runs. The copies are also fixed at this moment: a `hooks.restart` set
  // after this call would not reach the update check.
  return {
      {"start-up update check",
       [state = services.state, guard = services.update_guard, restart = services.hooks.restart] {
         return update::startup_update_check(state, guard, restart);
       }},
      {"prewarm_backend", [auth = services.auth] { return diagnostics::prewarm_backend(auth); }},
      {"prewarm_auth", [auth = services.auth] { return diagnostics::prewarm_auth(auth); }},
  };
}

app::ExitSteps exit_steps() {
  // Filled by position: dictation first, capture second. Both steps take the same argument, so
  // swapping them would still compile.
  return app::ExitSteps{
      [](const app::AppStatePtr& s) { ask_dictation::request_ask_dictation_stop(s); },
      [](const app::AppStatePtr& s) { capture::stop_capture_inner(s, std::nullopt); },
  };
}

}  // namespace tulor::root

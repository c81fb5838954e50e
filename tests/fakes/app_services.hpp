#pragma once
// The application as tests assemble it: Services made for the test (no shell hooks unless the test
// gives some) and the command table the composition root fills from them.
#include <memory>
#include <string_view>

#include "app/services.hpp"
#include "auth/tokens.hpp"
#include "cmd/commands.hpp"
#include "fakes/runtime.hpp"
#include "audio/vad.hpp"
#include "fakes/fake_audio_system.hpp"
#include "fakes/memory_keychain.hpp"
#include "quick_settings/quick_settings.hpp"
#include "root/composition_root.hpp"
#include "update/update_flow.hpp"

namespace tulor::testing {

/// `services` with what the application always has filled in where the test left it empty: the
/// tests' runtime, a fresh state, a sign-in with the configured end points and an in-memory keychain, an update
/// guard, the fake sound server, a voice-activity model holder, a quick-settings file and the
/// composition root's exit steps.
inline app::Services complete_services(app::Services s) {
  if (!s.runtime) s.runtime = testkit::runtime();
  if (!s.state) s.state = app::AppState::create();
  if (!s.auth) {
    auth::AuthConfig config;
    config.keychain = std::make_shared<keychain::MemoryKeychain>();
    s.auth = std::make_shared<auth::Auth>(std::move(config));
  }
  if (!s.update_guard) s.update_guard = std::make_shared<update::RunGuard>();
  if (!s.audio) s.audio = std::make_shared<platform::audio::FakeAudioSystem>();
  if (!s.vad) s.vad = std::make_shared<audio::VadModels>();
  if (!s.quick_settings) s.quick_settings = std::make_shared<quick_settings::SettingsFile>();
  if (!s.exit_steps.dictation_stop && !s.exit_steps.capture_stop) s.exit_steps = root::exit_steps();
  return s;
}

/// The application's command table, filled by the composition root's list from `services`
/// (completed as above); its calls carry `services`' state, runtime and session id.
inline cmd::CommandTable application_table(const app::Services& given = {}) {
  const app::Services services = complete_services(given);
  cmd::CommandTable table(cmd::CallScope{services.state, services.runtime, services.session_id});
  root::add_application_commands(table, services);
  return table;
}

/// A command of the application's table built from default test services; null when unknown.
inline const cmd::Command* find_command(std::string_view name) {
  static const cmd::CommandTable table = application_table();
  return table.find(name);
}

}  // namespace tulor::testing

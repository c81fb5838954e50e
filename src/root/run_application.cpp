// Assembles the desktop shell, builds the application and runs the main loop until the exit path
// has run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/log.hpp"
#include "core/url.hpp"
#include "config/app_config.hpp"
#include "app/app_hooks.hpp"
#include "audio/vad.hpp"
#include "auth/tokens.hpp"
#include "platform/audio/audio_system.hpp"
#include "platform/keychain/keychain.hpp"
#include "bridge/bridge.hpp"
#include "root/composition_root.hpp"
#include "events/events.hpp"
#include "root/exit_path.hpp"
#include "root/page_host.hpp"
#include "home/home_window.hpp"
#include "quick_settings/quick_settings.hpp"
#include "root/setup.hpp"
#include "root/startup.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/opener.hpp"
#include "platform/shell/single_instance.hpp"
#include "update/update_flow.hpp"

namespace tulor::root {

constexpr std::string_view kTarget = "tulor_assistant_lib::root";

namespace {

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The configuration is fixed at build time, so a failure here is a broken build: say so and stop.
config::Context build_context_or_exit() {
  try {
    return config::build_app_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

// Single instance: a later launch hands over and ends before it touches the display.
shell::SingleInstance* claim_single_instance(const std::vector<std::string>& command_line) {
  auto* instance = new shell::SingleInstance(config::kIdentifier);
  std::string si_error;
  const auto role = instance->acquire(
      command_line.size() > 1 ? std::vector<std::string>(command_line.begin() + 1, command_line.end())
                              : std::vector<std::string>{},
      &si_error);
  if (role == shell::SingleInstance::Role::HandedOver) {
    log::info(kTarget, "another instance is running: handed over to it");
    std::fflush(stdout);
    std::_Exit(0);  // the log and runtime threads are running; nothing to tear down
  }
  if (role == shell::SingleInstance::Role::Failed)
    log::warn(kTarget, "single instance unavailable (non-fatal)", {{"error", si_error}});
  return instance;
}

// The desktop shell, serving the pages' calls through the command table `table` will point to.
// Never destroyed: runtime tasks may reach the shell until the process ends.
shell::GtkShell* start_shell(std::shared_ptr<const cmd::CommandTable*> table) {
  auto host = make_page_host([table](const std::string& window, bridge::Message message,
                                     std::shared_ptr<cmd::Responder> responder,
                                     std::shared_ptr<cmd::Channel> channel) {
    bridge::route(**table, window, std::move(message), std::move(responder), std::move(channel));
  });
  auto started = shell::make_gtk_shell(std::move(host), config::kExecutableName, config::kProductName);
  if (!started) {
    std::fprintf(stderr, "building the application failed: %s\n", started.error().c_str());
    std::abort();
  }
  return started->release();
}

// What the modules may ask of the shell.
app::Hooks shell_hooks(shell::GtkShell* sh, const std::shared_ptr<rt::Runtime>& runtime) {
  app::Hooks hooks;
  hooks.minimize_window = [sh](const std::string& label) {
    sh->run_on_main([sh, label] {
      if (auto w = sh->find_window(label)) (void)w->minimize();
    });
  };
  hooks.restore_window = [sh](const std::string& label) {
    sh->run_on_main([sh, label] {
      if (auto w = sh->find_window(label)) {
        (void)w->unminimize();
        (void)w->show();
        (void)w->set_focus();
      }
    });
  };
  hooks.own_native_windows = [] { return shell::own_visible_x11_windows(); };
  hooks.open_url = [](const std::string& address) {
    // Addresses the application builds itself (the sign-in page): web addresses only.
    const auto parsed = url::parse(address);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) return false;
    return shell::open_with_system(address);
  };
  // Called on the main thread once no meeting is captured and no question is dictated (the update
  // flow waits for that through app::restart_when_idle).
  hooks.restart = [sh] { sh->request_restart(); };
  hooks.set_tray_recording = [sh, runtime](bool recording) { home::set_tray_recording(*runtime, sh, recording); };
  return hooks;
}

// The Services value every module is built from: the state with its emitter to the shell, the
// shell's handlers and hooks, and the real platform pieces.
app::Services make_services(shell::GtkShell* sh, std::shared_ptr<rt::Runtime> runtime, const std::string& session_id,
                            shell::SingleInstance* instance) {
  app::Services services;
  services.runtime = std::move(runtime);
  services.shell = sh;
  services.session_id = session_id;
  services.state = app::AppState::create(
      events::Emitter([sh](const std::optional<std::string>& target, const std::string& name, const std::string& payload) {
        sh->emit(target, name, payload);
      }));

  sh->set_handlers(shell::Handlers{
      [sh](shell::TrayIconEvent e) { home::on_tray_icon_event(sh, e); },
      [sh](const std::string& id) { home::on_tray_menu_event(sh, id); },
      [sh, state = services.state](const std::string& id) { home::on_app_menu_event(sh, state, id); },
      [sh, state = services.state](shell::ShortcutState s) { home::on_recall_shortcut(sh, state, s); },
  });
  sh->watch_single_instance(instance, [sh] { home::on_second_instance(sh); });

  services.hooks = shell_hooks(sh, services.runtime);
  services.exit_steps = root::exit_steps();
  {
    auth::AuthConfig auth_config;
    auth_config.http = auth::make_http_client();
    auth_config.keychain = keychain::make_secret_service_keychain();
    services.auth = std::make_shared<auth::Auth>(std::move(auth_config));  // one signed-in session for every module
  }
  services.audio = platform::audio::make_pulse_audio_system();
  services.vad = std::make_shared<audio::VadModels>();
  services.quick_settings = std::make_shared<quick_settings::SettingsFile>();
  services.update_guard = std::make_shared<update::RunGuard>();
  return services;
}

// The command table (every module's commands and this run's exit wait), read-only from here on.
// Returns the exit's gate.
std::shared_ptr<root::ExitGate> build_commands(const app::Services& services, const config::Context& ctx,
                                               const std::shared_ptr<const cmd::CommandTable*>& table) {
  auto* commands = new cmd::CommandTable(cmd::CallScope{services.state, services.runtime, services.session_id, ctx.permissions});
  try {
    root::add_application_commands(*commands, services);
  } catch (const cmd::DuplicateCommand& e) {
    std::fprintf(stderr, "building the application failed: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // The exit's wait for the home page belongs to this run, beside the modules' commands.
  auto exit_gate = std::make_shared<root::ExitGate>();
  root::add_exit_commands(*commands, exit_gate);
  *table = commands;
  return exit_gate;
}

// WebDriver may drive the pages only in builds made for it and only when asked on the command line.
void allow_automation_if_asked(shell::GtkShell* sh, const std::vector<std::string>& command_line) {
  if (std::find(command_line.begin() + (command_line.empty() ? 0 : 1), command_line.end(), "--automation") ==
      command_line.end())
    return;
  if (sh->allow_automation())
    log::warn(kTarget, "automation allowed (--automation): the pages may be driven through WebDriver");
  else
    log::warn(kTarget, "--automation ignored: this build does not allow automation");
}

// The main loop ended asking for a restart: the same program again, with the same arguments.
[[noreturn]] void restart_process(shell::SingleInstance* instance, const std::vector<std::string>& command_line) {
  instance->release();
  std::vector<char*> argv;
  for (const auto& a : command_line) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  log::info(kTarget, "restarting");
  std::fflush(stdout);
  ::execv("/proc/self/exe", argv.data());
  log::error(kTarget, "restart failed", {{"error", std::string(std::strerror(errno))}});
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

int run_application(const std::string& session_id) {
  const auto command_line = own_command_line();
  auto* instance = claim_single_instance(command_line);

  // The context is fixed at build time: a broken build stops here.
  const config::Context ctx = build_context_or_exit();

  // The command table: made below once the shell is up, before the main loop serves the first call,
  // and read-only from then on. Never destroyed, like the shell, which routes every page call to it.
  auto table = std::make_shared<const cmd::CommandTable*>(nullptr);
  auto* sh = start_shell(table);

  // Never destroyed either: the process ends with _Exit while its tasks may still run.
  auto runtime = std::make_shared<rt::Runtime>();
  runtime->set_main_poster([sh](std::function<void()> fn) { sh->post_to_main(std::move(fn)); });

  const app::Services services = make_services(sh, runtime, session_id, instance);
  const auto exit_gate = build_commands(services, ctx, table);
  allow_automation_if_asked(sh, command_line);

  // The configured overlay window.
  if (auto main = sh->build_window(ctx.config.main_window); !main) {
    std::fprintf(stderr, "building the application failed: %s\n", main.error().c_str());
    std::abort();
  }

  setup_app(services, root::startup_task_list(services));

  const int code = sh->run([services, exit_gate](std::function<void()> quit) {
    root::exit_after_pages(services, exit_gate, [services, quit] {
      root::on_exit_requested(services);
      quit();
    });
  });
  std::fflush(stdout);
  if (code == -1) restart_process(instance, command_line);
  // Nothing else is waited for: the runtime's threads end with the process.
  std::_Exit(code);
}

}  // namespace tulor::root

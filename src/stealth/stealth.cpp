/*
 * Keeps the hiding flag in a JSON file and pushes it onto the application's windows. Loading falls
 * back to on when no usable value is found, and applying walks two labelled windows and reports
 * the first error. The set command applies on the main thread first, saves in a blocking job next,
 * and publishes the new value after both succeeded; if saving fails, it applies what the file says
 * again. The get command answers from the file, not from the shared state.
 */
#include "stealth/stealth.hpp"

#include "app/services.hpp"

#include <system_error>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "cmd/commands.hpp"
#include "events/events.hpp"

namespace tulor::stealth {

namespace fs = std::filesystem;

Result<fs::path> stealth_json_path() { return files::config_file("stealth.json"); }

// Accepts an object whose "enabled" is a real boolean. A value of 1 or "true" in quotes gives
// nullopt, and so does a repeated key, which the parser is told to reject. Other keys are ignored.
std::optional<bool> parse_stealth_file(std::string_view content) {
  try {
    Json j = json::parse(content, /*reject_duplicates=*/true);
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("enabled");
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool load_stealth_state() {
  auto path = stealth_json_path();
  if (!path) {
    log::warn(kTarget, "stealth: load failed (config_dir) — fallback ON", {{"error", path.error()}});
    return true;
  }
  std::error_code ec;
  (void)fs::status(*path, ec);
  // A file whose status cannot be read is treated like a missing one, so the answer is on.
  if (ec || !fs::exists(*path, ec)) {
    log::info(kTarget, "stealth: no persisted state — first run, default ON");
    return true;
  }
  auto content = files::read_file(*path);
  // A failed read and a failed parse both end as nullopt, so one warning covers them and neither
  // can turn hiding off.
  std::optional<bool> v = content ? parse_stealth_file(*content) : std::nullopt;
  if (!v) {
    log::warn(kTarget, "stealth: file unreadable/corrupt — fallback ON", {{"path", path->string()}});
    return true;
  }
  log::info(kTarget, "stealth: loaded persisted state", {{"enabled", *v}});
  return *v;
}

bool save_stealth_state(bool enabled) {
  auto path = stealth_json_path();
  if (!path) {
    log::warn(kTarget, "stealth: save failed (config_dir)", {{"error", path.error()}});
    return false;
  }
  // Both possible contents are literals that parse_stealth_file accepts, so a saved value reads
  // back as the same flag.
  const std::string bytes = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  std::string err;
  if (!files::write_direct(*path, bytes, &err)) {
    log::warn(kTarget, "stealth: write failed", {{"error", err}, {"path", path->string()}});
    return false;
  }
  return true;
}

shell::Status apply_stealth_to_window(shell::Window& w, bool enabled) {
  auto vis = w.is_visible();
  // A hidden window, or one whose visibility cannot be read, is left untouched and still reported
  // as ok. A caller must not take ok as proof that the flag was set on it.
  if (!vis || !*vis) {
    log::debug(kTarget, "stealth: отложено — окно скрыто (ляжет на show)", {{"label", w.label()}, {"enabled", enabled}});
    return shell::ok();
  }
  const std::string flag = enabled ? "true" : "false";
  std::optional<std::string> result;
  // The three settings are tried one after another, and a failure of one does not stop the next.
  // Failures of content protection and of the taskbar setting go into the result; the workspace
  // setting is only logged.
  if (auto r = w.set_content_protected(enabled); !r) {
    std::string text = "set_content_protected(" + flag + "): " + r.error();
    log::warn(kTarget, "stealth: " + text);
    result = text;
  }
  if (auto r = w.set_visible_on_all_workspaces(enabled); !r)
    log::warn(kTarget, "stealth: set_visible_on_all_workspaces failed (non-fatal)",
              {{"label", w.label()}, {"error", r.error()}, {"enabled", enabled}});
  if (auto r = w.set_skip_taskbar(enabled); !r) {
    std::string text = "set_skip_taskbar(" + flag + "): " + r.error();
    log::warn(kTarget, "stealth: " + text);
    // Keeps the earlier text: when protection and taskbar both fail, the caller gets the
    // protection error and the other one stays in the log.
    if (!result) result = text;
  }
  if (result) return shell::fail(*result);
  return shell::ok();
}

shell::Status apply_stealth(shell::Shell* sh, bool enabled) {
  if (!sh) return shell::fail("the shell is not running");
  std::optional<std::string> first_error;
  std::string windows;
  for (const char* label : {"main", "home"}) {
    auto w = sh->find_window(label);
    // An absent window is skipped and is no error. With only "home" open the log shows [home], and
    // with neither open the call still succeeds with [].
    if (!w) continue;
    windows += windows.empty() ? label : std::string(",") + label;
    auto r = apply_stealth_to_window(*w, enabled);
    if (!r && !first_error) first_error = r.error();
  }
  // The tray icon is left alone: X11 hides nothing from capture, and without the icon a user whose
  // windows are minimised or out of the taskbar has no way back to them.
  if (first_error) return shell::fail(*first_error);
  log::info(kTarget, "stealth: applied", {{"enabled", enabled}, {"windows", "[" + windows + "]"}});
  return shell::ok();
}

namespace {

awaitable<OJson> get_stealth_mode(cmd::CallContext, cmd::Args) {
  co_return OJson(co_await rt::run_blocking([] { return load_stealth_state(); }));
}

awaitable<OJson> set_stealth_mode(shell::Shell* sh, cmd::CallContext ctx, cmd::Args args) {
  const bool enabled = args.get<bool>("enabled");
  auto applied = co_await rt::run_on_main([sh, enabled] {
    auto r = apply_stealth(sh, enabled);
    return r ? std::string() : r.error();
  });
  // Stops before the save, so the file and the shared state keep their previous value when a
  // window refuses the flag.
  if (!applied.empty()) throw cmd::CommandError(applied);
  // A switch that cannot be stored would silently come back at the next start or window show:
  // report it instead of success.
  const bool saved = co_await rt::run_blocking([enabled] { return save_stealth_state(enabled); });
  if (!saved) {
    // The windows follow the file again, so what the user sees matches what the next start applies.
    co_await rt::run_on_main([sh] { (void)apply_stealth(sh, load_stealth_state()); });
    throw cmd::CommandError("не удалось сохранить режим невидимки: stealth.json не записан");
  }
  // The shared flag is set before the event goes out, so whoever reads it in response to
  // "stealth-changed" finds the new value.
  if (ctx.state) ctx.state->stealth_enabled = enabled;
  if (ctx.state) ctx.state->events.emit("stealth-changed", OJson(enabled));
  co_return OJson(nullptr);
}

}  // namespace

void add_stealth_commands(cmd::CommandTable& table, const app::Services& services) {
  table.add(std::vector<cmd::Command>{
      cmd::Command{"get_stealth_mode", {}, cmd::AsyncBody(get_stealth_mode)},
      cmd::Command{"set_stealth_mode", {{"enabled", cmd::ArgType::Bool}},
                   cmd::AsyncBody([sh = services.shell](cmd::CallContext ctx, cmd::Args args) {
                     return set_stealth_mode(sh, std::move(ctx), std::move(args));
                   })},
  });
}

}  // namespace tulor::stealth

/*
 * Answers the `plugin:group|command` calls a page makes about its window, the application, events,
 * links, exit and autostart. A list of named handlers is built around the shell pointer and the
 * event emitter, and each handler goes into the shared command table as a synchronous body. A call
 * first passes the grant check for its window, then its group and id are looked up, and the body
 * runs on the calling thread. Handlers return JSON, null when there is nothing to report, and
 * refusals are thrown as CommandError. The shell is held as a bare pointer, so it must outlive the
 * table.
 */
#include "cmd/builtin_commands.hpp"

#include <unistd.h>

#include <climits>
#include <functional>
#include <map>
#include <utility>
#include <vector>
#include <set>

#include "core/log.hpp"
#include "config/app_config.hpp"
#include "cmd/commands.hpp"
#include "app/services.hpp"
#include "events/events.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/shell/opener.hpp"
#include "platform/shell/shell.hpp"

namespace tulor::cmd {

namespace {

using cmd::CommandError;
using Handler = std::function<OJson(const Json& args, const std::string& window)>;

// The null test happens when a command runs, not when it is registered, so the table can be filled
// without a shell; commands that need one then fail with this error.
shell::Shell& sh(shell::Shell* s) {
  if (!s) throw CommandError("the shell is not running");
  return *s;
}

// The window is looked up by label on every call and not kept in the handler, so a label that no
// longer matches a window gives an error instead of a stale window.
shell::WindowPtr caller(shell::Shell* shp, const std::string& label) {
  auto w = sh(shp).find_window(label);
  if (!w) throw CommandError("window `" + label + "` not found");
  return w;
}

// Turns a shell status into a command's answer: success becomes JSON null, failure is thrown with
// the shell's own text.
OJson check(shell::Status st) {
  if (!st) throw CommandError(st.error());
  return nullptr;
}

// Translates a decoding failure into CommandError with the same text, so a bad argument reaches
// the page like any other command failure.
template <class T>
T arg(const Json& args, const char* key) {
  try {
    return json::required<T>(args, key);
  } catch (const json::DecodeError& e) {
    throw CommandError(e.what());
  }
}

OJson size_json(shell::Size s) {
  OJson j = OJson::object();
  j["width"] = s.width;
  j["height"] = s.height;
  return j;
}

OJson position_json(shell::Position p) {
  OJson j = OJson::object();
  j["x"] = p.x;
  j["y"] = p.y;
  return j;
}

// The counterpart of `check` for results that carry a value: the value is moved out, or the error
// is thrown.
template <class T>
T value(Result<T> r) {
  if (!r) throw CommandError(r.error());
  return std::move(*r);
}

// Larger than any screen; keeps a page's arithmetic slip from asking the X server for a huge window.
constexpr int kMaxWindowSide = 32767;

// No monitor is a valid answer and becomes null; callers throw for a failed query before they get
// here.
OJson monitor_json(const std::optional<shell::Monitor>& m) {
  if (!m) return nullptr;
  OJson j = OJson::object();
  j["position"] = {{"x", m->x}, {"y", m->y}};
  j["size"] = {{"width", m->width}, {"height", m->height}};
  j["scaleFactor"] = m->scale;
  return j;
}

std::string self_exe() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure (-1) gives an empty string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A page's event payload, passed on as it was decoded: converted value by value, never written out
// and parsed again (this runs on the main thread).
OJson page_payload(const Json& a) { return OJson(json::optional<Json>(a, "payload").value_or(nullptr)); }

// The built-ins by name; each reads its arguments from the call's JSON object and acts for the
// calling window.
std::vector<std::pair<const char*, Handler>> handlers(shell::Shell* shp, events::Emitter events) {
  // Each closure copies what it uses from the parameters, the shell pointer and the emitter, so
  // the list can outlive this call. The window argument is the label of the calling window.
  return {
      {"plugin:app|version", [=](const Json&, const std::string&) { return OJson(config::kVersion); }},
      {"plugin:app|name", [=](const Json&, const std::string&) { return OJson(config::kProductName); }},
      {"plugin:app|identifier", [=](const Json&, const std::string&) { return OJson(config::kIdentifier); }},
      {"plugin:event|emit",
       [=](const Json& a, const std::string&) {
         // A missing event name throws while the arguments are evaluated, so nothing is sent; a
         // missing payload is sent as null.
         events.emit(arg<std::string>(a, "event"), page_payload(a));
         return OJson(nullptr);
       }},
      {"plugin:event|emit_to",
       [=](const Json& a, const std::string&) {
         events.emit_to(arg<std::string>(a, "target"), arg<std::string>(a, "event"), page_payload(a));
         return OJson(nullptr);
       }},
      // Listening happens in the page; the native side delivers every event to every page.
      {"plugin:event|listen", [=](const Json&, const std::string&) { return OJson(nullptr); }},
      {"plugin:event|unlisten", [=](const Json&, const std::string&) { return OJson(nullptr); }},
      {"plugin:window|minimize", [=](const Json&, const std::string& w) { return check(caller(shp, w)->minimize()); }},
      {"plugin:window|maximize", [=](const Json&, const std::string& w) { return check(caller(shp, w)->maximize()); }},
      {"plugin:window|unmaximize", [=](const Json&, const std::string& w) { return check(caller(shp, w)->unmaximize()); }},
      {"plugin:window|internal_toggle_maximize",
       [=](const Json&, const std::string& w) {
         auto win = caller(shp, w);
         auto m = win->is_maximized();
         // `m` tells whether the query succeeded and `*m` what it found. When the state cannot be
         // read, the window is treated as not maximized and gets maximized.
         return check((m && *m) ? win->unmaximize() : win->maximize());
       }},
      {"plugin:window|close", [=](const Json&, const std::string& w) { return check(caller(shp, w)->close()); }},
      {"plugin:window|start_dragging", [=](const Json&, const std::string& w) { return check(caller(shp, w)->start_dragging()); }},
      {"plugin:window|is_visible",
       [=](const Json&, const std::string& w) {
         auto r = caller(shp, w)->is_visible();
         // A failed query is an error and not `false`, so the page can tell a hidden window from
         // an unknown state.
         if (!r) throw CommandError(r.error());
         return OJson(*r);
       }},
      {"plugin:window|is_minimized",
       [=](const Json&, const std::string& w) {
         auto r = caller(shp, w)->is_minimized();
         if (!r) throw CommandError(r.error());
         return OJson(*r);
       }},
      {"plugin:window|is_maximized",
       [=](const Json&, const std::string& w) {
         auto r = caller(shp, w)->is_maximized();
         if (!r) throw CommandError(r.error());
         return OJson(*r);
       }},
      {"plugin:window|inner_size",
       [=](const Json&, const std::string& w) {
         auto r = caller(shp, w)->inner_size();
         if (!r) throw CommandError(r.error());
         return size_json(*r);
       }},
      {"plugin:window|outer_size",
       [=](const Json&, const std::string& w) {
         auto r = caller(shp, w)->outer_size();
         if (!r) throw CommandError(r.error());
         return size_json(*r);
       }},
      {"plugin:window|current_monitor",
       [=](const Json&, const std::string& w) {
         auto r = caller(shp, w)->current_monitor();
         // Only a failed query throws; a window that is on no monitor is answered with null by
         // `monitor_json`.
         if (!r) throw CommandError(r.error());
         return monitor_json(*r);
       }},
      {"plugin:window|primary_monitor",
       [=](const Json&, const std::string&) {
         // Asks the shell itself, so unlike `current_monitor` it does not need the calling window
         // to exist.
         auto r = sh(shp).primary_monitor();
         if (!r) throw CommandError(r.error());
         return monitor_json(*r);
       }},
      {"plugin:window|scale_factor",
       [=](const Json&, const std::string& w) {
         auto r = caller(shp, w)->current_monitor();
         // Falls back to 1.0 both when the query fails and when there is no monitor, so the page
         // has a usable factor to multiply by. A missing window still throws, in `caller`.
         return OJson((r && *r) ? (*r)->scale : 1.0);
       }},
      {"plugin:window|set_size",
       [=](const Json& a, const std::string& w) {
         const int width = static_cast<int>(arg<std::uint32_t>(a, "width"));
         const int height = static_cast<int>(arg<std::uint32_t>(a, "height"));
         if (width > kMaxWindowSide || height > kMaxWindowSide) throw CommandError("window size out of range");
         auto win = caller(shp, w);
         // `physical` is optional: without it the numbers go to `set_size`, and only an explicit
         // true selects `set_physical_size`.
         return check(json::value_or<bool>(a, "physical", false) ? win->set_physical_size(width, height)
                                                                 : win->set_size(width, height));
       }},
      {"plugin:window|outer_position",
       [=](const Json&, const std::string& w) { return position_json(value(caller(shp, w)->outer_position())); }},
      {"plugin:window|inner_position",
       [=](const Json&, const std::string& w) { return position_json(value(caller(shp, w)->inner_position())); }},
      {"plugin:window|is_focused", [=](const Json&, const std::string& w) { return OJson(value(caller(shp, w)->is_focused())); }},
      {"plugin:window|is_always_on_top",
       [=](const Json&, const std::string& w) { return OJson(value(caller(shp, w)->is_always_on_top())); }},
      {"plugin:window|set_position",
       [=](const Json& a, const std::string& w) {
         // Coordinates are read as signed, unlike sizes: a window on a monitor to the left of the
         // origin can have an x such as -1920.
         return check(caller(shp, w)->set_position(arg<std::int32_t>(a, "x"), arg<std::int32_t>(a, "y")));
       }},
      {"plugin:window|set_always_on_top",
       [=](const Json& a, const std::string& w) { return check(caller(shp, w)->set_always_on_top(arg<bool>(a, "value"))); }},
      {"plugin:shell|open",
       [=](const Json& a, const std::string&) {
         const auto url = arg<std::string>(a, "path");
         // The scope test must come before the system opener gets the text, since the page chooses
         // it freely. This command and `open_url` each have their own rule and their own argument
         // name, `path` here and `url` there.
         if (!config::link_allowed(url)) throw CommandError("the link is not in the allowed scope");
         std::string err;
         if (!shell::open_with_system(url, &err)) throw CommandError(err);
         return OJson(nullptr);
       }},
      {"plugin:opener|open_url",
       [=](const Json& a, const std::string&) {
         const auto url = arg<std::string>(a, "url");
         if (!config::opener_scope_allows(url)) throw CommandError("the address is not in the opener's scope");
         std::string err;
         if (!shell::open_with_system(url, &err)) throw CommandError(err);
         return OJson(nullptr);
       }},
      {"plugin:process|exit",
       [=](const Json& a, const std::string&) {
         // An omitted `code` means exit status 0.
         sh(shp).request_exit(static_cast<int>(json::value_or<std::int32_t>(a, "code", 0)));
         return OJson(nullptr);
       }},
      {"plugin:process|restart",
       [=](const Json&, const std::string&) {
         sh(shp).request_restart();
         return OJson(nullptr);
       }},
      {"plugin:autostart|enable",
       [=](const Json&, const std::string&) {
         // Registers the path of the executable that is running now, read at the time of the call.
         auto r = shell::autostart::enable(self_exe());
         if (!r) throw CommandError(r.error());
         return OJson(nullptr);
       }},
      {"plugin:autostart|disable",
       [=](const Json&, const std::string&) {
         auto r = shell::autostart::disable();
         if (!r) throw CommandError(r.error());
         return OJson(nullptr);
       }},
      {"plugin:autostart|is_enabled", [=](const Json&, const std::string&) { return OJson(shell::autostart::is_enabled()); }},
  };
}

// Decides only which error an unknown command gets. An absent command of a listed group, such as
// `tray`, is reported as a missing command; any other group as a missing plugin.
const std::set<std::string, std::less<>> kGroups = {"app",       "event",   "image",   "menu",     "path",
                                                    "resources", "tray",    "webview", "window",   "autostart",
                                                    "global-shortcut", "oauth", "opener", "process", "shell",
                                                    "updater"};

}  // namespace

void add_builtin_commands(cmd::CommandTable& table, const app::Services& services) {
  // Without an application state the handlers get a default-constructed emitter. Each handler is
  // copied into its table entry, because the list itself is gone after the loop.
  for (auto& [id, handler] : handlers(services.shell, services.state ? services.state->events : events::Emitter()))
    table.add(cmd::Command{id, {}, cmd::SyncBody([handler](cmd::CallContext& ctx, const cmd::Args& args) {
                             return handler(args.values, ctx.window);
                           })});
}

OJson call(const cmd::CommandTable& table, const std::string& id, const Json& args, const std::string& window) {
  // An empty text means the window may call this id. The check comes first, so a refused window
  // gets the refusal whether or not the command exists.
  if (auto refusal = config::check_builtin(table.scope().builtin_grants, id, window); !refusal.empty())
    throw CommandError(refusal);
  const auto bar = id.find('|');
  // Skips the seven characters of `plugin:` and stops before the bar. For `plugin:window|close`
  // the bar is at 13, so 13 - 7 = 6 characters give `window`; without a bar the rest of the id is
  // the group.
  const std::string group = id.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
  if (!kGroups.count(group)) throw CommandError("plugin " + group + " not found");
  const cmd::Command* command = table.find(id);
  // Null both for an unknown id and for a command whose body is not synchronous, so an
  // asynchronous command is reported as not found here.
  const auto* body = command ? std::get_if<cmd::SyncBody>(&command->body) : nullptr;
  if (!body) throw CommandError("Command " + id + " not found");
  cmd::CallContext ctx{window, table.scope().state, table.scope().session_id};
  cmd::Args call_args;
  // Anything but an object, such as null from a call without arguments, becomes an empty object,
  // so handlers can look up keys and required ones fail with their usual error.
  call_args.values = args.is_object() ? args : Json::object();
  return (*body)(ctx, call_args);
}

}  // namespace tulor::cmd

/*
 * Builds the application's fixed settings from build constants and answers permission questions
 * against them. build_app_context fills one Context with identity, content policy, update feed,
 * the main window's spec and a map from built-in command to the window labels that may call it.
 * check_builtin and builtin_commands_for read such a map, so a command left out of the three lists
 * below is refused. The link rules do not use the map: link_allowed compares with hosts taken
 * partly from the build's addresses, and opener_scope_allows looks at the scheme prefix alone.
 */
#include "config/app_config.hpp"

#include <cctype>
#include <mutex>
#include <optional>

#include "build_config.hpp"
#include "core/url.hpp"

namespace tulor::config {

namespace {

// Entries are "plugin|command"; build_app_context puts "plugin:" in front, and check_builtin
// compares the whole identifier exactly, so a misspelt entry grants nothing.
const char* const kBoth[] = {
    "app|bundle_type", "app|identifier", "app|name", "app|register_listener", "app|remove_listener",
    "app|supports_multiple_windows", "app|version", "app|shell_version",
    "autostart|disable", "autostart|enable", "autostart|is_enabled",
    "event|emit", "event|emit_to", "event|listen", "event|unlisten",
    "image|from_bytes", "image|from_path", "image|new", "image|rgba", "image|size",
    "menu|append", "menu|create_default", "menu|get", "menu|insert", "menu|is_checked", "menu|is_enabled",
    "menu|items", "menu|new", "menu|popup", "menu|prepend", "menu|remove", "menu|remove_at",
    "menu|set_accelerator", "menu|set_as_app_menu", "menu|set_as_help_menu_for_nsapp", "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp", "menu|set_checked", "menu|set_enabled", "menu|set_icon", "menu|set_text",
    "menu|text",
    "path|basename", "path|dirname", "path|extname", "path|is_absolute", "path|join", "path|normalize",
    "path|resolve", "path|resolve_directory",
    "resources|close",
    "shell|open",
    "tray|get_by_id", "tray|new", "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template",
    "tray|set_icon_with_as_template", "tray|set_menu", "tray|set_show_menu_on_left_click", "tray|set_temp_dir_path",
    "tray|set_title", "tray|set_tooltip", "tray|set_visible",
    "webview|get_all_webviews", "webview|internal_toggle_devtools", "webview|webview_position", "webview|webview_size",
    "window|activity_name", "window|available_monitors", "window|close", "window|current_monitor",
    "window|cursor_position", "window|get_all_windows", "window|inner_position", "window|inner_size",
    "window|internal_toggle_maximize", "window|is_always_on_top", "window|is_closable", "window|is_decorated",
    "window|is_enabled", "window|is_focused", "window|is_fullscreen", "window|is_maximizable", "window|is_maximized",
    "window|is_minimizable", "window|is_minimized", "window|is_resizable", "window|is_visible", "window|minimize",
    "window|monitor_from_point", "window|outer_position", "window|outer_size", "window|primary_monitor",
    "window|scale_factor", "window|scene_identifier", "window|start_dragging", "window|theme", "window|title",
};
// Resizing, placing and raising the window, ending the process and updating are granted to "main"
// alone; the same call from "home" gets the refusal text.
const char* const kMainOnly[] = {
    "window|set_always_on_top", "window|set_position", "window|set_size", "process|exit", "process|restart",
    "updater|check", "updater|download", "updater|download_and_install", "updater|install",
};
// These go to "home" alone. "opener|open_url" is granted here, while "shell|open" is in the list
// for both windows.
const char* const kHomeOnly[] = {
    "window|maximize", "window|unmaximize", "opener|open_url", "opener|reveal_item_in_dir", "oauth|start", "oauth|cancel",
};

// An address that does not parse gives an empty string, which link_hosts skips.
std::string host_of(const std::string& address) {
  auto u = url::parse(address);
  return u ? u->host : std::string();
}

// "scheme://host[:port]" of an http(s) address, without user information or path; nullopt for
// anything else or for characters that have no place in a policy's source list.
std::optional<std::string> origin_of(std::string_view address) {
  auto u = url::parse(address);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  // The result is pasted into a policy string, where a space would start another source and ";"
  // another directive, so one unexpected character drops the whole origin.
  for (char c : u->host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':')) return std::nullopt;
  return u->origin();
}

// The hosts links may open (https only): ports dropped, only letters, digits, "-" and "." kept.
std::vector<std::string> link_hosts() {
  std::vector<std::string> out;
  for (const std::string& h : {host_of(build::kKeycloakRealmUrl), host_of(build::kSiteUrl), std::string("mail.google.com"),
                               std::string("mail.yandex.ru")}) {
    if (h.empty()) continue;
    std::string kept;
    for (char c : h)
      if (c == '.' || c == '-' || std::isalnum(static_cast<unsigned char>(c))) kept += c;
    out.push_back(kept);
  }
  return out;
}

}  // namespace

shell::WindowSpec overlay_window_spec() {
  shell::WindowSpec w;
  // This label is what the "main" grants are compared with; changing it here alone would leave the
  // window without its built-in commands.
  w.label = "main";
  w.url = "index.html";
  w.title = kProductName;
  w.width = 560;
  w.height = 400;
  w.min_width = 320;
  w.min_height = 200;
  // The window is created hidden and stays so until other code shows it.
  w.visible = false;
  w.focus = true;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.resizable = true;
  w.maximizable = false;
  w.always_on_top = false;
  w.content_protected = true;
  w.skip_taskbar = false;
  w.center = false;
  return w;
}

std::string page_policy(std::string_view crash_report_dsn, std::string_view site_url) {
  std::string connect = "'self'";
  if (auto o = origin_of(crash_report_dsn)) connect += " " + *o;
  std::string img = "'self' data: blob:";
  if (auto o = origin_of(site_url)) img += " " + *o;
  return "default-src 'self'; connect-src " + connect + "; img-src " + img +
         "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; frame-src 'none'; " + kCsp;
}

const std::string& content_policy() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::string policy = page_policy(build::kCrashReportDsn, build::kSiteUrl);
  return policy;
}

Context build_app_context() {
  Context c;
  auto& a = c.config;
  a.product_name = kProductName;
  a.executable_name = kExecutableName;
  a.version = kVersion;
  a.identifier = kIdentifier;
  a.csp = content_policy();
  a.updater_endpoint = build::kUpdateFeedUrl;
  a.updater_pubkey = build::kUpdatePubkey;
  a.main_window = overlay_window_spec();

  // Appends rather than assigns, so an identifier granted to two windows ends up with two entries
  // under one key, as "plugin:event|listen" does with "main" and "home".
  auto grant = [&](const char* id, const char* window) {
    c.permissions[std::string("plugin:") + id].push_back(CommandGrant{window});
  };
  for (const char* id : kBoth) {
    grant(id, "main");
    grant(id, "home");
  }
  for (const char* id : kMainOnly) grant(id, "main");
  for (const char* id : kHomeOnly) grant(id, "home");
  return c;
}


// The link rule, checked in one linear pass (a backtracking matcher would recurse once per character,
// and a long enough link, a mailto: of some 26,000 characters, would overflow the stack). Accepts
// "https://" + a listed host + nothing or "/..." without a line break, or "mailto:" + one or more
// characters that are not white space, '<', '>' or '"'. The address is compared as written, not
// parsed: a port, user information or a different case of the scheme is refused.
bool link_allowed(const std::string& url) {
  // The host list is computed once, at the first call; its inputs are build constants, so it
  // cannot go stale.
  static const std::vector<std::string> hosts = link_hosts();
  const std::string_view u(url);
  constexpr std::string_view kHttps = "https://", kMailto = "mailto:";
  if (u.substr(0, kHttps.size()) == kHttps) {
    const std::string_view rest = u.substr(kHttps.size());
    for (const auto& h : hosts) {
      // A prefix match is not enough on its own; the rest decides. "mail.google.com.example.org/x"
      // leaves ".example.org/x", which neither is empty nor starts with "/", so it is refused, as
      // is "mail.google.com:8443/", which leaves ":8443/".
      if (rest.substr(0, h.size()) != h) continue;
      const std::string_view path = rest.substr(h.size());
      if (path.empty()) return true;
      if (path.front() == '/' && path.find_first_of("\r\n") == std::string_view::npos) return true;
    }
    return false;
  }
  if (u.substr(0, kMailto.size()) == kMailto) {
    const std::string_view addr = u.substr(kMailto.size());
    // A bare "mailto:" is refused, and so is an address with a raw space; a percent-encoded "%20"
    // passes because nothing is decoded.
    return !addr.empty() && addr.find_first_of(" \t\n\v\f\r<>\"") == std::string_view::npos;
  }
  return false;
}

bool opener_scope_allows(const std::string& url) {
  for (const char* prefix : {"mailto:", "tel:", "http://", "https://"})
    if (url.rfind(prefix, 0) == 0) return true;
  return false;
}

// Expects the full identifier, such as "plugin:window|theme". An unknown command and a known one
// without a grant for this window give the same text.
std::string check_builtin(const ResolvedPermissions& perms, const std::string& id, const std::string& window) {
  auto it = perms.find(id);
  if (it != perms.end())
    for (const auto& g : it->second)
      if (g.window == window) return {};
  return "Command " + id + " not allowed by ACL";
}

std::vector<std::string> builtin_commands_for(const ResolvedPermissions& perms, const std::string& window) {
  std::vector<std::string> out;
  for (const auto& [id, grants] : perms)
    for (const auto& g : grants)
      if (g.window == window) {
        out.push_back(id);
        // One matching grant is enough; going on would list a command twice if it were granted
        // twice to the same window.
        break;
      }
  return out;
}

}  // namespace tulor::config

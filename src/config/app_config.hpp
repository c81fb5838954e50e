#pragma once
// The application configuration: identity, the overlay window `main`, the content security policy,
// the link pattern of "shell"/"open", the update feed and its key, and the per-window lists of the
// shell's built-in commands. Every value is a constant of the build.
#include <map>
#include <string_view>
#include <string>
#include <vector>

#include "core/app_identity.hpp"
#include "platform/shell/shell.hpp"

namespace tulor::config {

using app_identity::kExecutableName;
using app_identity::kIdentifier;
using app_identity::kOrigin;
using app_identity::kProductName;
using app_identity::kScheme;
using app_identity::kVersion;
inline constexpr const char* kCsp = "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

/// The pages' whole content policy (before the "script-src" the asset table adds): nothing loads,
/// connects or frames outside the application's own pages except the crash-report service's origin
/// (connections, when `crash_report_dsn` names one) and the web platform's origin (images: the
/// user's photo). Styles allow 'unsafe-inline': the toast and dialog libraries insert <style>
/// elements at run time, which neither hashes nor nonces can cover. An address that is not plain
/// http(s) adds nothing.
std::string page_policy(std::string_view crash_report_dsn, std::string_view site_url);
/// page_policy() of this build's crash-report destination and web platform.
const std::string& content_policy();

/// A grant of one built-in command: the window label it covers (own pages only).
struct CommandGrant {
  std::string window;
};
/// Command identifier ("plugin:window|set_size") -> grants, ordered by identifier.
using ResolvedPermissions = std::map<std::string, std::vector<CommandGrant>>;

struct AppConfiguration {
  std::string product_name, executable_name, version, identifier;
  shell::WindowSpec main_window;
  std::string csp;
  std::string updater_endpoint;
  std::string updater_pubkey;
};

struct Context {
  AppConfiguration config;
  ResolvedPermissions permissions;
};

/// The overlay window `main`: built at start-up and again when it has to be rebuilt.
shell::WindowSpec overlay_window_spec();

Context build_app_context();

/// The link may be opened by the pages' "shell"/"open": an https address on one of the listed hosts
/// (the back end's sign-in and site hosts, two mail services), or a mailto: address.
bool link_allowed(const std::string& url);
/// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_scope_allows(const std::string& url);

/// The ACL check of built-in commands for a call from one of our own pages: an empty result admits
/// the call, otherwise the refusal text.
std::string check_builtin(const ResolvedPermissions& perms, const std::string& command_id, const std::string& window);
std::vector<std::string> builtin_commands_for(const ResolvedPermissions& perms, const std::string& window);

}  // namespace tulor::config

#pragma once
// The page <-> native bridge protocol (what the front end's bridge module follows).
//
// Calls. A page calls
//     window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({cmd, args, channel}))
// and gets a promise: it resolves with the reply value (any JSON value, null for commands without
// one) or rejects with the error text (a string). `cmd` is an application command name
// ("get_app_version") or a built-in one ("plugin:window|minimize"); `args` is one object of named
// arguments (camelCase keys; may be left out for none); `channel` (optional) is a number the page
// chose for this call's message channel (the `onEvent` of a streaming command).
// The calling window is the web view the message came from, never anything in the message. Only
// pages of our own scheme (tulor://app/...) can call: any other page is refused with
// "refused: the page is not one of the application's own pages".
//
// Messages to the page. The shell injects, before any page script runs, a global
//     window.__TULOR__ = { onEvent(name, payload), onChannel(id, message), ... }
// and delivers by evaluating `window.__TULOR__.onEvent("<name>", <payload JSON>)` and
// `window.__TULOR__.onChannel(<id>, <message JSON>)` in the page. The injected object keeps
// listeners: `__TULOR__.listen(name, cb)` returns an unlisten function, `__TULOR__.channel(cb)`
// returns a fresh channel id whose messages go to cb (`__TULOR__.closeChannel(id)` drops it).
// Events are held by the shell until the page says it listens: call `{cmd: "__ready"}` once the
// first listeners are registered; everything emitted before that (since the page started loading)
// is then delivered in order. A new page load starts holding again. Channel messages are delivered
// in the order the command sent them.
//
// Built-in commands and their arguments (only those the pages use; the per-window lists decide who
// may call): app|version|name|identifier; event|emit {event, payload}, event|emit_to {target,
// event, payload}; window|minimize, maximize, unmaximize, internal_toggle_maximize, close,
// start_dragging, is_visible, is_minimized, is_maximized, inner_size, outer_size, current_monitor,
// primary_monitor, scale_factor, outer_position, inner_position ({x, y}, physical), is_focused,
// is_always_on_top, set_size {width, height, physical?} (logical unless `physical` is true),
// set_position {x, y} (physical), set_always_on_top {value}; shell|open {path} (link pattern of the configuration);
// opener|open_url {url}; process|exit {code}, process|restart; autostart|enable, disable,
// is_enabled.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "cmd/dispatch.hpp"

namespace tulor::bridge {

inline constexpr const char* kHandlerName = "invoke";
inline constexpr const char* kReadyCommand = "__ready";
inline constexpr const char* kRefusedOrigin = "refused: the page is not one of the application's own pages";

struct Message {
  std::string cmd;
  Json args = Json::object();
  std::optional<std::uint64_t> channel;
};

/// Strict parse of one posted message (duplicate keys refused).
Result<Message> parse_message(std::string_view text);

/// True for a page of our own scheme and origin ("tulor://app/...").
bool is_app_page(std::string_view uri);

/// Routes one call of a page in `window`: built-in commands after their list check, application
/// commands of `table` through the dispatcher. `channel` is made only when the page asked for one.
void route(const cmd::CommandTable& table, const std::string& window, Message message,
           std::shared_ptr<cmd::Responder> responder, std::shared_ptr<cmd::Channel> channel);

/// Where the shell hands every call of a page (other than the ready signal): the application routes
/// it to its command table.
using Router = std::function<void(const std::string& window, Message message,
                                   std::shared_ptr<cmd::Responder> responder, std::shared_ptr<cmd::Channel> channel)>;

/// The scripts the shell evaluates in a page.
std::string event_script(const std::string& name, const std::string& payload_json);
std::string channel_script(std::uint64_t id, const std::string& message_json);
/// The script injected at document start.
const char* init_script();

}  // namespace tulor::bridge

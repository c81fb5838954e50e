#pragma once
// The page <-> native bridge protocol (what the front end's bridge module follows).
//
// The wire protocol (calls, events, channels, the ready signal) is the shell's: see
// platform/shell/page_host.hpp. Here the calls reach the command table.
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
#include "platform/shell/page_host.hpp"

namespace tulor::bridge {

using Message = shell::PageMessage;
inline Result<Message> parse_message(std::string_view text) { return shell::parse_page_message(text); }

/// Routes one call of a page in `window`: built-in commands after their list check, application
/// commands of `table` through the dispatcher. `channel` is made only when the page asked for one.
void route(const cmd::CommandTable& table, const std::string& window, Message message,
           std::shared_ptr<cmd::Responder> responder, std::shared_ptr<cmd::Channel> channel);

/// Where the shell hands every call of a page (other than the ready signal): the application routes
/// it to its command table.
using Router = std::function<void(const std::string& window, Message message,
                                   std::shared_ptr<cmd::Responder> responder, std::shared_ptr<cmd::Channel> channel)>;

}  // namespace tulor::bridge

#pragma once
// The pages as the shell carries them: the bridge's wire protocol (what the front end's bridge
// module follows) and the page host, through which the shell asks the application for the pages'
// files, hands it the pages' calls and asks whether a link may open.
//
// Calls. A page calls `window.__TULOR__.invoke(cmd, args, channel)` (below), which posts
//     window.webkit.messageHandlers.invoke.postMessage(<window key> + JSON.stringify({cmd, args, channel}))
// and gets a promise: it resolves with the reply value (any JSON value, null for commands without
// one) or rejects with the error text (a string). The window key is a secret the shell makes for
// each window and hands only to the script it injects into the window's top frame, which keeps it
// in a closure: a frame inside the page (an iframe, even one of our own origin) also sees
// `window.webkit.messageHandlers.invoke`, but its messages lack the key and are refused with
// "refused: the call did not come from the page's own frame". The message handler tells neither the
// frame nor its origin, so the key is what tells them apart. `cmd` is an application command name
// ("get_app_version") or a built-in one ("plugin:window|minimize"); `args` is one object of named
// arguments (camelCase keys; may be left out for none); `channel` (optional) is a number the page
// chose for this call's message channel (the `onEvent` of a streaming command).
// The calling window is the web view the message came from, never anything in the message. Only
// pages of our own scheme (tulor://app/...) can call: any other page is refused with
// "refused: the page is not one of the application's own pages".
//
// Messages to the page. The shell injects, before any page script runs, a global
//     window.__TULOR__ = { onEvent(name, payload), onChannel(id, message), ... }
// and delivers by calling `window.__TULOR__.onEvent(name, payload)` and
// `window.__TULOR__.onChannel(id, message)` in the page, through a function body that is the same
// for every message (the name, id and JSON text are its arguments). The injected object keeps
// listeners: `__TULOR__.listen(name, cb)` returns an unlisten function, `__TULOR__.channel(cb)`
// returns a fresh channel id whose messages go to cb (`__TULOR__.closeChannel(id)` drops it).
// Events are held by the shell until the page says it listens: call `{cmd: "__ready"}` once the
// first listeners are registered; everything emitted before that (since the page started loading)
// is then delivered in order. A new page load starts holding again. Channel messages are delivered
// in the order the command sent them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tulor::shell {

inline constexpr const char* kPageHandlerName = "invoke";
inline constexpr const char* kPageReadyCommand = "__ready";
inline constexpr const char* kRefusedOrigin = "refused: the page is not one of the application's own pages";
inline constexpr const char* kRefusedFrame = "refused: the call did not come from the page's own frame";

/// One posted message of a page.
struct PageMessage {
  std::string cmd;
  Json args = Json::object();
  std::optional<std::uint64_t> channel;
};

/// Strict parse of one posted message (duplicate keys refused).
Result<PageMessage> parse_page_message(std::string_view text);

/// True for a page of our own scheme and origin ("tulor://app/...").
bool is_app_page(std::string_view uri);

/// One message for a page: a function body the page runs with two string arguments, `key` and
/// `json`. The body is the same text for every message of a kind, so the page's engine compiles it
/// once; a script with the message written into it would be a new program for each message, parsed,
/// compiled and kept in the engine's code cache (during a meeting, one per transcript update: the
/// web process grew by tens of MiB).
struct PageCall {
  const char* body;
  std::string key;
  std::string json;
};
PageCall event_call(const std::string& name, const std::string& payload_json);
PageCall channel_call(std::uint64_t id, const std::string& message_json);
/// A fresh window key: 64 hexadecimal digits from the system's random generator.
std::string new_bridge_key();
/// The message without its leading window key; nullopt when it does not start with `key` (compared
/// in constant time) or `key` is empty.
std::optional<std::string_view> message_after_key(std::string_view message, std::string_view key);
/// The script injected at document start into the top frame only; it holds `key`.
std::string init_script(const std::string& key);

/// One file of the pages as the shell's scheme serves it.
struct PageAsset {
  std::string body;  // the bytes
  std::string mime;  // Content-Type value
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

/// The answer to one call: exactly one of the two, from any thread. A responder dropped without an
/// answer rejects the call with "the call was dropped".
class PageResponder {
 public:
  virtual ~PageResponder() = default;
  virtual void resolve(const std::string& value_json) = 0;
  virtual void reject(const std::string& error) = 0;
};

/// The calling page's message channel: messages reach it in order while the same document is loaded;
/// after it navigated away they are dropped. Any thread.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual void send(const std::string& message_json) = 0;
};

/// What the shell asks of the application about its pages. The shell calls it on the main thread.
class PageHost {
 public:
  virtual ~PageHost() = default;
  /// The file at a request path of one of our own pages ("/", "/home.html", "/assets/x.js");
  /// nullopt: not found.
  virtual std::optional<PageAsset> serve(std::string_view path) = 0;
  /// One call of the page in `window` (never the ready signal, which the shell handles). `channel`
  /// is made only when the page asked for one.
  virtual void call(const std::string& window, PageMessage message, std::shared_ptr<PageResponder> responder,
                    std::shared_ptr<PageChannel> channel) = 0;
  /// May a link the user followed away from our pages open in the user's program?
  virtual bool may_open(const std::string& url) = 0;
};

}  // namespace tulor::shell

/*
 * Carries the bridge between a page and the shell as plain functions with no shared state. A key
 * from new_bridge_key goes into the script of init_script, which puts it in front of each message
 * it posts; message_after_key takes it off again, and parse_page_message reads the JSON that
 * remains. The other way, event_call and channel_call build calls that reach the listeners and
 * channels kept by that script.
 */
#include "platform/shell/page_host.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "core/app_identity.hpp"

namespace tulor::shell {

// Exceptions from parsing or decoding become an error result here. A ready call, which carries
// only cmd, comes out with an empty args object and no channel.
Result<PageMessage> parse_page_message(std::string_view text) {
  try {
    Json j = json::parse(text, /*reject_duplicates=*/true);
    if (!j.is_object()) return unexpected(std::string("invalid bridge message: expected an object"));
    PageMessage m;
    m.cmd = json::required<std::string>(j, "cmd");
    if (auto it = j.find("args"); it != j.end() && !it->is_null()) m.args = *it;
    m.channel = json::optional<std::uint64_t>(j, "channel");
    return m;
  } catch (const std::exception& e) {
    return unexpected(std::string("invalid bridge message: ") + e.what());
  }
}

bool is_app_page(std::string_view uri) {
  const std::string_view origin = app_identity::kOrigin;
  return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin && uri[origin.size()] == '/';
}

PageCall event_call(const std::string& name, const std::string& payload_json) {
  return {"window.__TULOR__&&window.__TULOR__.onEvent(key,JSON.parse(json));", name, payload_json};
}

// The id travels as decimal text and Number(key) turns it back, since the script's Map is keyed by
// numbers and would not find a string.
PageCall channel_call(std::uint64_t id, const std::string& message_json) {
  return {"window.__TULOR__&&window.__TULOR__.onChannel(Number(key),JSON.parse(json));", std::to_string(id), message_json};
}

std::string new_bridge_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the bridge key");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high half comes first: byte 0xAF gives 10 and 15, written as af.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::string_view> message_after_key(std::string_view message, std::string_view key) {
  if (key.empty() || message.size() < key.size()) return std::nullopt;
  unsigned char diff = 0;
  // There is no early exit on a mismatch, as the running time would then show how many leading
  // characters were right.
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(message[i] ^ key[i]);
  if (diff != 0) return std::nullopt;
  return message.substr(key.size());
}

// The key is dumped as JSON so that it stands in the script as a quoted string literal.
std::string init_script(const std::string& key) {
  // Everything the calls use is taken before any page script runs, so a page script that replaces
  // JSON.stringify or the handler's postMessage later never sees the key.
  return R"JS((function () {
  if (window.__TULOR__) return;
  const KEY = )JS" + json::dump(Json(key)) + R"JS(;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
  const send = handler ? handler.postMessage.bind(handler) : null;
  const stringify = JSON.stringify;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  const post = (msg) => send ? send(KEY + stringify(msg)) : Promise.reject("bridge unavailable");
  window.__TULOR__ = Object.freeze({
    invoke(cmd, args, channel) { return post({cmd, args: args || {}, channel}); },
    ready() { return post({cmd: "__ready"}); },
    listen(name, cb) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(cb);
      return () => { const s = listeners.get(name); if (s) s.delete(cb); };
    },
    channel(cb) { const id = nextChannel++; channels.set(id, cb); return id; },
    closeChannel(id) { channels.delete(id); },
    onEvent(name, payload) {
      const s = listeners.get(name);
      if (!s) return;
      for (const cb of Array.from(s)) { try { cb(payload); } catch (e) { console.error(e); } }
    },
    onChannel(id, message) {
      const cb = channels.get(id);
      if (cb) { try { cb(message); } catch (e) { console.error(e); } }
    },
  });
})();)JS";
}

}  // namespace tulor::shell

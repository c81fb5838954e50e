#include "bridge/bridge.hpp"

#include "core/app_identity.hpp"
#include "cmd/builtin_commands.hpp"

namespace tulor::bridge {

Result<Message> parse_message(std::string_view text) {
  try {
    Json j = json::parse(text, /*reject_duplicates=*/true);
    if (!j.is_object()) return unexpected(std::string("invalid bridge message: expected an object"));
    Message m;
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

void route(const cmd::CommandTable& table, const std::string& window, Message m,
           std::shared_ptr<cmd::Responder> responder, std::shared_ptr<cmd::Channel> channel) {
  if (m.cmd.rfind("plugin:", 0) == 0) {
    try {
      responder->resolve(json::dump(cmd::call(table, m.cmd, m.args, window)));
    } catch (const std::exception& e) {
      responder->reject(e.what());
    }
    return;
  }
  cmd::handle_call(table, cmd::Call{std::move(m.cmd), std::move(m.args), window, std::move(channel), std::move(responder)});
}

std::string event_script(const std::string& name, const std::string& payload_json) {
  return "window.__TULOR__&&window.__TULOR__.onEvent(" + json::dump(Json(name)) + "," + payload_json + ");";
}

std::string channel_script(std::uint64_t id, const std::string& message_json) {
  return "window.__TULOR__&&window.__TULOR__.onChannel(" + std::to_string(id) + "," + message_json + ");";
}

const char* init_script() {
  return R"JS((function () {
  if (window.__TULOR__) return;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  const post = (msg) => window.webkit.messageHandlers.invoke.postMessage(JSON.stringify(msg));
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

}  // namespace tulor::bridge

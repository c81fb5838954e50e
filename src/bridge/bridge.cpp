/*
 * Splits page calls by name: those starting with "plugin:" are run and answered here, the rest go
 * to the dispatcher with their channel.
 */
#include "bridge/bridge.hpp"

#include "cmd/builtin_commands.hpp"

namespace tulor::bridge {

void route(const cmd::CommandTable& table, const std::string& window, Message m,
           std::shared_ptr<cmd::Responder> responder, std::shared_ptr<cmd::Channel> channel) {
  if (m.cmd.rfind("plugin:", 0) == 0) {
    // A throw becomes a rejection, so the page still gets its answer.
    try {
      responder->resolve(json::dump(cmd::call(table, m.cmd, m.args, window)));
    } catch (const std::exception& e) {
      responder->reject(e.what());
    }
    return;
  }
  cmd::handle_call(table, cmd::Call{std::move(m.cmd), std::move(m.args), window, std::move(channel), std::move(responder)});
}

}  // namespace tulor::bridge

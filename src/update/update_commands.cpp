// check_for_updates_now: runs the update flow on request; the outcome reaches the pages only as
// "update-status" events, so the reply is always null.
#include "cmd/commands.hpp"
#include "app/services.hpp"
#include "update/update_flow.hpp"

namespace tulor::update {

void add_update_commands(cmd::CommandTable& table, const app::Services& services) {
  auto guard = services.update_guard;
  table.add(std::vector<cmd::Command>{
      cmd::Command{"check_for_updates_now", {}, cmd::AsyncBody([guard, restart = services.hooks.restart](cmd::CallContext ctx, cmd::Args) -> awaitable<OJson> {
                     co_await update::run_update_flow(ctx.state, guard, restart);
                     co_return OJson(nullptr);
                   })},
  });
}

}  // namespace tulor::update

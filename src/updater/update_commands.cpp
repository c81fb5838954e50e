// check_for_updates_now: runs the update flow on request; the outcome reaches the pages only as
// "update-status" events, so the reply is always null.
#include "lib/commands.hpp"
#include "updater/update_flow.hpp"

namespace tulor {
namespace {

TULOR_REGISTER_COMMANDS({
    cmd::Command{"check_for_updates_now", {}, cmd::AsyncBody([](cmd::CallContext ctx, cmd::Args) -> awaitable<OJson> {
                   co_await update::run_update_flow(ctx.state);
                   co_return OJson(nullptr);
                 })},
});

}  // namespace
}  // namespace tulor

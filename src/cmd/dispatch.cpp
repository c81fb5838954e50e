/*
 * Takes a page's call from name lookup to reply. handle_call wraps dispatch_command and itself
 * answers just the names that did not match. A synchronous command is decoded, checked and run on
 * the caller's stack, while an asynchronous one goes through the same steps inside a detached task
 * that takes over the call and its responder.
 */
#include "cmd/dispatch.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tulor::cmd {

constexpr std::string_view kTarget = "tulor_assistant_lib::cmd";

namespace {

cmd::CallContext make_context(const cmd::CommandTable& table, const Call& call) {
  return cmd::CallContext{call.window, table.scope().state, table.scope().session_id};
}

void reply_error(const std::shared_ptr<Responder>& r, const std::exception& e) { r->reject(e.what()); }

}  // namespace

bool dispatch_command(const cmd::CommandTable& table, Call call) {
  const cmd::Command* command = table.find(call.name);
  if (!command) return false;
  auto responder = call.responder;
  // Checked before decoding, so no body is started with a null state.
  if (!table.scope().state) {
    responder->reject("state not managed for field `state` on command `" + call.name + "`");
    return true;
  }
  if (const auto* body = std::get_if<cmd::SyncBody>(&command->body)) {
    try {
      cmd::Args args = cmd::decode_args(*command, call.payload, call.channel);
      // Decoding comes first, so a call with bad arguments from the wrong window gets the argument
      // error, not the refusal.
      if (auto refusal = cmd::window_refusal(*command, call.window)) throw cmd::CommandError(*refusal);
      cmd::CallContext ctx = make_context(table, call);
      OJson value = (*body)(ctx, args);
      responder->resolve(json::dump(value));
    } catch (const std::exception& e) {
      reply_error(responder, e);
    }
    return true;
  }
  if (!table.scope().runtime) {
    log::error(kTarget, "command table has no runtime: asynchronous command refused", {{"command", call.name}});
    responder->reject("no runtime for asynchronous command `" + call.name + "`");
    return true;
  }
  auto async_body = std::get<cmd::AsyncBody>(command->body);
  cmd::CallContext ctx = make_context(table, call);
  // Copied because call is moved away in the same expression that builds the task's label.
  const std::string name = call.name;
  // The lambda captures nothing and takes its data as parameters: the coroutine frame keeps
  // parameters, while captures would die with the temporary lambda. The command pointer is not
  // owned, so the table must outlive the task.
  rt::detach(
      *table.scope().runtime,
      [](cmd::AsyncBody body, const cmd::Command* command, Call call, cmd::CallContext ctx) -> awaitable<void> {
        auto responder = call.responder;
        std::optional<std::string> error;
        try {
          cmd::Args args = cmd::decode_args(*command, call.payload, call.channel);
          if (auto refusal = cmd::window_refusal(*command, call.window)) throw cmd::CommandError(*refusal);
          OJson value = co_await body(std::move(ctx), std::move(args));
          responder->resolve(json::dump(value));
          co_return;
        } catch (const std::exception& e) {
          error = e.what();
        } catch (...) {
          error = "command failed";
        }
        responder->reject(*error);
      }(std::move(async_body), command, std::move(call), std::move(ctx)),
      "command " + name);
  return true;
}

void handle_call(const cmd::CommandTable& table, Call call) {
  // Kept before the move, since an unmatched call still needs both for its rejection.
  auto responder = call.responder;
  const std::string name = call.name;
  if (!dispatch_command(table, std::move(call))) responder->reject("command " + name + " not found");
}

}  // namespace tulor::cmd

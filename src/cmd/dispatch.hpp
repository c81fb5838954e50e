#pragma once
// The command dispatcher: one call from a page -> the command of the table, its arguments decoded
// and its window rule applied before any command code runs, synchronous bodies on the main thread (the caller's thread),
// asynchronous ones as tasks on the table's runtime, exactly one reply per call.
#include <memory>
#include <string>

#include "core/json.hpp"
#include "cmd/commands.hpp"

namespace tulor::cmd {

/// Where the one reply of a call goes. May be called from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(const std::string& value_json) = 0;
  virtual void reject(const std::string& error) = 0;
};

struct Call {
  std::string name;
  Json payload = Json::object();  // named arguments; anything but an object counts as a byte payload
  std::string window;             // label of the calling window, taken from the web view
  std::shared_ptr<cmd::Channel> channel;  // the page's per-call channel, when it made one
  std::shared_ptr<Responder> responder;
};

/// Returns whether a command of `table` matched; on a match the responder gets exactly one reply.
bool dispatch_command(const cmd::CommandTable& table, Call call);

/// What the bridge does with every call of an application command: dispatch, or reject an unknown
/// name with "command <name> not found".
void handle_call(const cmd::CommandTable& table, Call call);

}  // namespace tulor::cmd

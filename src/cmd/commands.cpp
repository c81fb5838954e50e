/*
 * Keeps commands under unique names and turns a page's raw JSON into checked arguments. Lookup
 * hands out a pointer into the table's map, and window_refusal and decode_args then work from that
 * command without touching the table. Decoding stops at the first bad argument, and arg_error
 * words the failure.
 */
#include "cmd/commands.hpp"


namespace tulor::cmd {

namespace {
std::string arg_error(const std::string& command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
}  // namespace

// The labels are compared as text, not as pointers. A rule that sets only must also set refusal,
// since building a std::string from a null pointer is undefined.
std::optional<std::string> window_refusal(const Command& command, std::string_view window) {
  if (!command.window.only || window == command.window.only) return std::nullopt;
  return std::string(command.window.refusal);
}

void CommandTable::add(Command command) {
  if (commands_.count(command.name))
    throw DuplicateCommand("command `" + command.name +
                           "` is added to the command table twice: each command name must belong to one module");
  // Copied first, so the key does not depend on a command being moved from in the same expression.
  auto name = command.name;
  commands_.emplace(std::move(name), std::move(command));
}

// A duplicate throws midway, and the commands before it stay in the table.
void CommandTable::add(std::vector<Command> commands) {
  for (auto& c : commands) add(std::move(c));
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [k, v] : commands_) out.push_back(k);
  return out;
}

Args decode_args(const Command& c, const Json& payload, std::shared_ptr<Channel> channel) {
  Args args;
  for (const auto& desc : c.args) {
    if (desc.type == ArgType::Channel) {
      if (!channel) throw json::DecodeError(arg_error(c.name, desc.key, "command " + c.name + " missing required key " + desc.key));
      args.channel = channel;
      continue;
    }
    if (!payload.is_object())
      throw json::DecodeError(arg_error(c.name, desc.key, "expected a value for key " + desc.key +
                                                             " but the IPC call used a bytes payload"));
    auto it = payload.find(desc.key);
    // Null counts as missing just for optional arguments; a required Json argument accepts null as
    // its value.
    const bool absent = it == payload.end() || (desc.optional && it->is_null());
    if (absent) {
      if (desc.optional) continue;
      throw json::DecodeError(arg_error(c.name, desc.key, "command " + c.name + " missing required key " + desc.key));
    }
    const Json& v = *it;
    // The conversions only check the type: their results are dropped and the body converts again
    // through Args. The catch below adds key and command to a bare reason, so the throws above,
    // already worded by arg_error, stay outside this try.
    try {
      switch (desc.type) {
        case ArgType::Text: (void)json::detail::convert<std::string>(v, desc.key); break;
        case ArgType::Bool: (void)json::detail::convert<bool>(v, desc.key); break;
        case ArgType::U64: (void)json::detail::convert<std::uint64_t>(v, desc.key); break;
        case ArgType::U32: (void)json::detail::convert<std::uint32_t>(v, desc.key); break;
        case ArgType::Json: break;
        case ArgType::JsonList:
          if (!v.is_array()) throw json::DecodeError("invalid type: " + json::type_name(v) + ", expected a sequence");
          break;
        case ArgType::Record:
          if (!v.is_object()) throw json::DecodeError("invalid type: " + json::type_name(v) + ", expected a map");
          if (desc.decode_record) desc.decode_record(v);
          break;
        case ArgType::Channel: break;
      }
    } catch (const json::DecodeError& e) {
      throw json::DecodeError(arg_error(c.name, desc.key, e.what()));
    }
    args.values[desc.key] = v;
  }
  return args;
}

}  // namespace tulor::cmd

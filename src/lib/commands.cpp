/*
 * Keeps a process-wide table of commands by name and checks a call's payload against the argument
 * list a command declares. Commands are added, then looked up by name, and the one found is passed
 * to decode_args with the payload. One mutex guards the table; decoding works on its parameters
 * and takes no lock.
 */
#include "lib/commands.hpp"

#include <map>
#include <mutex>

namespace tulor::cmd {

namespace {
// The transparent comparator lets find search with a string_view without building a string.
struct Table {
  std::mutex m;
  std::map<std::string, Command, std::less<>> commands;
};
Table& table() {
  // Allocated once and never freed, so the table stays usable while other static objects are being
  // destroyed.
  static Table* t = new Table();
  return *t;
}

std::string arg_error(const std::string& command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
}  // namespace

bool add(Command command) {
  auto& t = table();
  std::lock_guard lock(t.m);
  auto name = command.name;
  // The key is a copy, as the stored command keeps its own name for error texts. Adding a name
  // again replaces the earlier command.
  t.commands.insert_or_assign(std::move(name), std::move(command));
  return true;
}

const Command* find(std::string_view name) {
  auto& t = table();
  std::lock_guard lock(t.m);
  auto it = t.commands.find(name);
  // Map nodes do not move when other names are added, so the pointer stays valid after the lock is
  // released.
  return it == t.commands.end() ? nullptr : &it->second;
}

std::vector<std::string> names() {
  auto& t = table();
  std::lock_guard lock(t.m);
  std::vector<std::string> out;
  for (const auto& [k, v] : t.commands) out.push_back(k);
  return out;
}

Args decode_args(const Command& c, const Json& payload, std::shared_ptr<Channel> channel) {
  Args args;
  for (const auto& spec : c.args) {
    if (spec.type == ArgType::Channel) {
      // A channel comes from the caller rather than the payload, so a command that takes nothing
      // else accepts a payload that is not an object.
      if (!channel) throw json::DecodeError(arg_error(c.name, spec.key, "command " + c.name + " missing required key " + spec.key));
      args.channel = channel;
      continue;
    }
    if (!payload.is_object())
      throw json::DecodeError(arg_error(c.name, spec.key, "expected a value for key " + spec.key +
                                                             " but the IPC call used a bytes payload"));
    auto it = payload.find(spec.key);
    // An explicit null counts as absent for an optional argument: {"body": null} leaves no entry
    // in values. For a required one, null goes on to the type check.
    const bool absent = it == payload.end() || (spec.optional && it->is_null());
    if (absent) {
      if (spec.optional) continue;
      throw json::DecodeError(arg_error(c.name, spec.key, "command " + c.name + " missing required key " + spec.key));
    }
    const Json& v = *it;
    // The conversions only test the value and their results are dropped; the original JSON is what
    // gets stored.
    try {
      switch (spec.type) {
        case ArgType::Text: (void)json::detail::convert<std::string>(v, spec.key); break;
        case ArgType::Bool: (void)json::detail::convert<bool>(v, spec.key); break;
        case ArgType::U64: (void)json::detail::convert<std::uint64_t>(v, spec.key); break;
        case ArgType::U32: (void)json::detail::convert<std::uint32_t>(v, spec.key); break;
        case ArgType::Json: break;
        case ArgType::JsonList:
          if (!v.is_array()) throw json::DecodeError("invalid type: " + json::type_name(v) + ", expected a sequence");
          break;
        case ArgType::Record:
          if (!v.is_object()) throw json::DecodeError("invalid type: " + json::type_name(v) + ", expected a map");
          if (spec.decode_record) spec.decode_record(v);
          break;
        case ArgType::Channel: break;
      }
    } catch (const json::DecodeError& e) {
      throw json::DecodeError(arg_error(c.name, spec.key, e.what()));
    }
    args.values[spec.key] = v;
  }
  return args;
}

}  // namespace tulor::cmd

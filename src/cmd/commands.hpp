#pragma once
// The command table: every command the pages can call, with its argument list and body. The
// composition root fills one table at start-up (each module adds its commands through its own
// `add_<module>_commands`); the dispatcher decodes arguments by these specs before any command code
// runs, runs synchronous bodies on the main thread and asynchronous ones on the application's runtime, and
// replies through the bridge.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "app/app_state.hpp"
#include "config/app_config.hpp"

namespace tulor::cmd {

enum class ArgType {
  Text,      // JSON string
  Bool,      // JSON boolean
  U64,       // non-negative integer within 64 bits
  U32,       // non-negative integer within 32 bits
  Json,      // any JSON, taken as is
  JsonList,  // JSON array
  Record,    // JSON object decoded by `decode_record` (unknown fields ignored)
  Channel,   // the page's per-call message channel (onEvent)
};

struct ArgSpec {
  std::string key;  // camelCase
  ArgType type;
  bool optional = false;
  /// For Record: throws json::DecodeError with the reader's reason when the object does not fit.
  std::function<void(const Json&)> decode_record = {};
};

/// The page's per-call channel: messages are delivered to the caller in order.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const OJson& message) = 0;
};

/// Decoded arguments: only keys that were given (optional ones missing or null are absent).
struct Args {
  Json values = Json::object();
  std::shared_ptr<Channel> channel;

  bool has(std::string_view key) const { return values.contains(std::string(key)); }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    return json::optional<T>(values, key);
  }
  template <class T>
  T get(std::string_view key) const {
    return json::required<T>(values, key);
  }
};

/// What a command receives besides its payload.
struct CallContext {
  std::string window;  // label of the calling window ("main" or "home")
  app::AppStatePtr state;
  std::string session_id;
};

/// Thrown by a body to fail the call with one text.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using SyncBody = std::function<OJson(CallContext&, const Args&)>;
using AsyncBody = std::function<awaitable<OJson>(CallContext, Args)>;

/// Which window may call a command, and the text every other caller is refused with. The dispatcher
/// applies it once the arguments are decoded and before any command code runs; the window label is
/// compared exactly.
struct WindowRule {
  const char* only = nullptr;  // the one window allowed; null: any window
  const char* refusal = nullptr;
};
inline constexpr WindowRule kAnyWindow{};
/// Sign-in, session and web-platform account commands.
inline constexpr WindowRule kHomeOnly{"home", "unauthorized: home window only"};
/// The home window's own window operations.
inline constexpr WindowRule kHomeWindowOperation{"home", "home window only"};
/// Question dictation (its refusal is shown to the user as is).
inline constexpr WindowRule kHomeDictation{"home", "Диктовка доступна только в главном окне."};

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  std::variant<SyncBody, AsyncBody> body;
  WindowRule window = kAnyWindow;
};

/// The refusal text when `window` may not call `command`; nothing when it may.
std::optional<std::string> window_refusal(const Command& command, std::string_view window);

/// Thrown when a command name is added a second time: two modules would answer one name, which is a
/// wiring fault that the start-up reports instead of letting the later command win.
struct DuplicateCommand : std::logic_error {
  using std::logic_error::logic_error;
};

/// What every call through a table is made in: the application state and this run's session id
/// (handed to each command in its CallContext) and the built-in commands' grants per window. A
/// table without a state refuses application commands.
struct CallScope {
  app::AppStatePtr state;
  /// Where asynchronous command bodies run.
  std::shared_ptr<rt::Runtime> runtime;
  std::string session_id;
  config::ResolvedPermissions builtin_grants = config::build_app_context().permissions;
};

/// The commands the pages can call, by name. Filled once at start-up and read-only afterwards, so
/// lookups take no lock.
class CommandTable {
 public:
  explicit CommandTable(CallScope scope = {}) : scope_(std::move(scope)) {}
  const CallScope& scope() const { return scope_; }

  /// Throws DuplicateCommand when a command of that name is already in the table.
  void add(Command command);
  void add(std::vector<Command> commands);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return commands_.size(); }

 private:
  CallScope scope_;
  std::map<std::string, Command, std::less<>> commands_;
};

/// Decodes `payload` by the command's specs; throws json::DecodeError with the shell's argument
/// error text (naming the key and the command) for the first argument that fails.
Args decode_args(const Command& command, const Json& payload, std::shared_ptr<Channel> channel);

}  // namespace tulor::cmd


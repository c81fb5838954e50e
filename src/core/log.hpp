#pragma once
// Structured logging facade: every event has a level, a target (module path such as
// "tulor_assistant_lib::audio::capture"), an optional message and ordered fields. Events pass one
// process-wide directive filter, are printed to stdout, then handed to the installed forwarders
// (log shipping). Logging never waits: formatting plus one non-blocking enqueue.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tulor::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

/// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

inline constexpr std::string_view kLib = "tulor_assistant_lib";

/// A field value. `Formatted` holds a value that was logged through its formatting (floating-point
/// numbers, errors, anything else): shipped as that text, not as a plain scalar.
struct Formatted {
  std::string text;
};
using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, Formatted>;

std::string format_double(double v);

struct Field {
  std::string name;
  Value value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v ? v : "")) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v) {}
  Field(std::string n, double v) : name(std::move(n)), value(Formatted{format_double(v)}) {}
  Field(std::string n, float v) : name(std::move(n)), value(Formatted{format_double(v)}) {}
  Field(std::string n, Formatted v) : name(std::move(n)), value(std::move(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Field(std::string n, T v) : name(std::move(n)) {
    if constexpr (std::is_signed_v<T>)
      value = static_cast<std::int64_t>(v);
    else
      value = static_cast<std::uint64_t>(v);
  }
  template <class T>
  Field(std::string n, const std::optional<T>& v) : name(std::move(n)) {
    if (v)
      *this = Field(name, *v);
    else
      value = Formatted{"None"};
  }
};

/// One log event as the layers see it. `message` is the event's message field, if any.
struct Event {
  Level level;
  std::string target;
  std::optional<std::string> message;
  std::vector<Field> fields;
};

// ---- filter ---------------------------------------------------------------------------------------

/// A directive list such as "info,tulor_assistant_lib=debug": a bare level sets the default,
/// `target=level` sets the level for a target and every target below it ("a" covers "a::b").
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: the default directive
    std::optional<Level> level;  // nullopt: "off"
  };
  /// Strict parse: any invalid directive fails the whole list. "" gives a filter with no
  /// directives, which lets nothing through.
  static std::optional<Filter> parse(std::string_view text);
  /// From the value of the filter variable (unset, invalid or non-UTF-8: the default list).
  static Filter from_env_value(const char* value);
  static Filter default_filter();
  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

/// Colour unless NO_COLOR holds a non-empty value.
inline bool color_from_no_color(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

inline constexpr const char* kDefaultDirectives = "info,tulor_assistant_lib=debug";
inline constexpr const char* kFilterVariable = "TULOR_ASSISTANT_LOG";

// ---- the process-wide logger ----------------------------------------------------------------------

using Forwarder = std::function<void(const Event&)>;

struct LoggerConfig {
  Filter filter = Filter::default_filter();
  bool color = true;
  bool console = true;
  std::vector<Forwarder> forwarders;
};

/// Installs the process-wide logger. Returns false when one is installed already.
bool install(LoggerConfig config);
bool installed();

struct Logger;

/// A logger of its own for a part of a program (a test, a benchmark): installs `config` in place of
/// whatever is installed for as long as it lives, then puts that back. Scopes end in the reverse
/// order of their start.
class ScopedLogger {
 public:
  explicit ScopedLogger(LoggerConfig config);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  std::shared_ptr<const Logger> previous_;
};

bool enabled(Level level, std::string_view target);
void emit(Event event);

/// The console line of an event (without the trailing newline), as printed to stdout.
std::string format_console_line(const Event& event, bool color);

/// Logs through the facade: `log::info(target, "text", {{"field", value}})`.
void write(Level level, std::string_view target, std::optional<std::string_view> message,
           std::initializer_list<Field> fields = {});
inline void trace(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Trace, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Debug, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Info, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Warn, target, msg, f);
}
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::Error, target, msg, f);
}

}  // namespace tulor::log

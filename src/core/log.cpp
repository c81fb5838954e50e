/*
 * Decides which log events pass, prints those that do and hands them to the forwarders. A
 * directive list is parsed into a Filter, held by an immutable Logger behind one atomic shared
 * pointer. write checks the filter, builds an Event and passes it to emit, which checks again,
 * prints and forwards. Readers hold their own shared_ptr copy, so swapping the logger never frees
 * one in use. While the pointer is null, events are dropped silently.
 */
#include "core/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/text.hpp"

namespace tulor::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string format_double(double v) {
  char buf[64];
  // Keeps six significant digits: 0.1234567 becomes "0.123457" and 1234567.0 becomes
  // "1.23457e+06".
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// ---- filter ---------------------------------------------------------------------------------------

namespace {

// Two layers of optional keep two answers apart: an empty outer one means the word is no level, an
// empty inner one means "off".
std::optional<std::optional<Level>> parse_level(std::string_view s) {
  const std::string l = text::to_lower(s);
  if (l == "trace") return std::optional<Level>(Level::Trace);
  if (l == "debug") return std::optional<Level>(Level::Debug);
  if (l == "info") return std::optional<Level>(Level::Info);
  if (l == "warn" || l == "warning") return std::optional<Level>(Level::Warn);
  if (l == "error") return std::optional<Level>(Level::Error);
  if (l == "off") return std::optional<Level>(std::nullopt);
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text_in) {
  Filter f;
  if (text::trim(text_in).empty()) return f;
  for (const std::string& raw : text::split(text_in, ',')) {
    const std::string_view d = text::trim(raw);
    if (d.empty()) continue;
    const auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "info" sets the default; a target of that name
      // needs the "info=trace" form.
      if (auto lvl = parse_level(d)) {
        f.directives_.push_back({"", *lvl});
      } else if (valid_target(d)) {
        f.directives_.push_back({std::string(d), Level::Trace});  // a bare target enables everything
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = text::trim(d.substr(0, eq));
    const std::string_view level = text::trim(d.substr(eq + 1));
    auto lvl = parse_level(level);
    // Both halves must be present: "audio=" fails on the level and "=debug" on the target. Only
    // the first "=" splits, so "a=b=c" fails too.
    if (!lvl || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *lvl});
  }
  return f;
}

// The result is dereferenced unchecked, so kDefaultDirectives must stay a list that parse accepts.
Filter Filter::default_filter() { return *parse(kDefaultDirectives); }

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return default_filter();
  const std::string_view v(value);
  if (!text::is_valid_utf8(v)) return default_filter();
  if (auto f = parse(v)) return *f;
  return default_filter();
}

// The longest matching target decides, and a later one wins a tie. With
// "info,tulor_assistant_lib=debug", Debug for "tulor_assistant_lib::audio" matches both
// directives, length 19 beats 0, and 1 >= 1 passes; for "net" only the default matches and 1 >= 2
// fails.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && target.substr(0, d.target.size()) != d.target) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr || !best->level) return false;
  return static_cast<int>(level) >= static_cast<int>(*best->level);
}

// ---- logger -----------------------------------------------------------------------------------------

struct Logger {
  LoggerConfig config;
};

namespace {

// Never destroyed: threads that are still running while the process exits (detached capture
// teardowns, the keychain watchdog) may log until the very end, so the logger outlives them all.
std::atomic<std::shared_ptr<const Logger>>& current() {
  static auto* logger = new std::atomic<std::shared_ptr<const Logger>>();
  return *logger;
}

// bool needs its own branch because std::to_string would print it as 1 or 0.
std::string value_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, Formatted>) return x.text;
        else return std::to_string(x);
      },
      v);
}

}  // namespace

bool install(LoggerConfig config) {
  auto logger = std::make_shared<const Logger>(Logger{std::move(config)});
  // Null is the expected value, so the swap happens only when nothing is installed, and of several
  // racing calls just one succeeds.
  std::shared_ptr<const Logger> expected;
  return current().compare_exchange_strong(expected, logger);
}

// The exchange takes the old logger out in one atomic step. It may be null, in which case the
// destructor goes back to no logger.
ScopedLogger::ScopedLogger(LoggerConfig config)
    : previous_(current().exchange(std::make_shared<const Logger>(Logger{std::move(config)}))) {}

ScopedLogger::~ScopedLogger() { current().store(std::move(previous_)); }

bool installed() { return current().load() != nullptr; }

bool enabled(Level level, std::string_view target) {
  auto logger = current().load();
  return logger && logger->config.filter.enabled(level, target);
}

std::string format_console_line(const Event& e, bool color) {
  using namespace std::chrono;
  // An Event carries no time, so the stamp is the moment of formatting.
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));

  std::string line;
  line.reserve(128);
  if (color) line += "\x1b[2m";
  line += stamp;
  if (color) line += "\x1b[0m";
  line += ' ';
  const std::string_view lvl = level_name(e.level);
  const char* code = "";
  switch (e.level) {
    case Level::Trace: code = "\x1b[35m"; break;
    case Level::Debug: code = "\x1b[34m"; break;
    case Level::Info: code = "\x1b[32m"; break;
    case Level::Warn: code = "\x1b[33m"; break;
    case Level::Error: code = "\x1b[31m"; break;
  }
  // Right-aligns to five columns: "INFO" and "WARN" have four letters, the others five.
  if (lvl.size() < 5) line += ' ';
  if (color) line += code;
  line += lvl;
  if (color) line += "\x1b[0m";
  line += ' ';
  if (color) line += "\x1b[2m";
  line += e.target;
  line += ':';
  if (color) line += "\x1b[0m";
  if (e.message) {
    line += ' ';
    line += *e.message;
  }
  for (const auto& f : e.fields) {
    line += ' ';
    if (color) line += "\x1b[3m";
    line += f.name;
    if (color) line += "\x1b[0m";
    line += '=';
    line += value_text(f.value);
  }
  return line;
}

void emit(Event event) {
  auto logger = current().load();
  if (!logger || !logger->config.filter.enabled(event.level, event.target)) return;
  if (logger->config.console) {
    std::string line = format_console_line(event, logger->config.color);
    line += '\n';
    // Line and newline go out in one call, so the stream lock of stdio keeps lines from different
    // threads apart.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // Forwarders run in order on the calling thread. The event dies when emit returns, so one that
  // keeps it must copy it.
  for (const auto& fwd : logger->config.forwarders) fwd(event);
}

void write(Level level, std::string_view target, std::optional<std::string_view> message,
           std::initializer_list<Field> fields) {
  auto logger = current().load();
  // Checked before the Event is built so that a filtered-out message costs no string or vector
  // copies; emit repeats the check because it can be called directly.
  if (!logger || !logger->config.filter.enabled(level, target)) return;
  Event e{level, std::string(target), message ? std::optional<std::string>(std::string(*message)) : std::nullopt,
          std::vector<Field>(fields)};
  emit(std::move(e));
}

}  // namespace tulor::log

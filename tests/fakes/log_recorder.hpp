#pragma once
// The tests' one log recorder: installs a logger whose only output is this recorder (console off)
// and answers questions about what was logged. On destruction the logger it replaced is back. The store is shared with the forwarder, so a late event from a background task never
// reaches a dead recorder.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"

namespace tulor::testkit {

class LogRecorder {
 public:
  /// `filter` is a directive list ("trace", "debug", "info,x=off"); `start_now` false waits for start().
  explicit LogRecorder(std::string filter = "trace", bool start_now = true) : filter_(std::move(filter)) {
    if (start_now) start();
  }
  ~LogRecorder() = default;
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  void start() {
    log::LoggerConfig cfg;
    cfg.filter = *log::Filter::parse(filter_);
    cfg.console = false;
    cfg.forwarders.push_back([store = store_](const log::Event& e) {
      {
        std::lock_guard lock(store->m);
        store->events.push_back(e);
      }
      store->cv.notify_all();
    });
    scope_.reset();
    scope_.emplace(std::move(cfg));
  }

  std::vector<log::Event> events() const {
    std::lock_guard lock(store_->m);
    return store_->events;
  }
  /// The messages in order (an event without one gives "").
  std::vector<std::string> messages(std::optional<log::Level> level = std::nullopt) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (!level || e.level == *level) out.push_back(e.message.value_or(""));
    return out;
  }
  void clear() {
    std::lock_guard lock(store_->m);
    store_->events.clear();
  }

  /// Events whose message is exactly `msg`.
  std::vector<log::Event> with_message(const std::string& msg) const {
    std::vector<log::Event> out;
    for (const auto& e : events())
      if (e.message == msg) out.push_back(e);
    return out;
  }
  std::size_t count(const std::string& msg) const { return with_message(msg).size(); }
  std::optional<log::Event> first(const std::string& msg) const {
    auto all = with_message(msg);
    if (all.empty()) return std::nullopt;
    return all.front();
  }

  /// Events of `level` whose message contains `part`.
  std::size_t count(log::Level level, const std::string& part) const {
    std::size_t n = 0;
    for (const auto& e : events())
      if (e.level == level && e.message && e.message->find(part) != std::string::npos) ++n;
    return n;
  }
  bool has(log::Level level, const std::string& part) const { return count(level, part) > 0; }
  /// Some event carries the string field `name` = `value`.
  bool has_field(const std::string& name, const std::string& value) const {
    for (const auto& e : events())
      for (const auto& f : e.fields)
        if (auto* s = std::get_if<std::string>(&f.value); f.name == name && s && *s == value) return true;
    return false;
  }

  /// Waits until `msg` was logged `n` times.
  bool wait_for(const std::string& msg, std::size_t n = 1, std::chrono::milliseconds t = std::chrono::seconds(10)) const {
    std::unique_lock lock(store_->m);
    return store_->cv.wait_for(lock, t, [&] {
      std::size_t c = 0;
      for (const auto& e : store_->events) c += e.message == msg;
      return c >= n;
    });
  }

  /// A field's value as logged, or nullptr.
  static const log::Value* value(const log::Event& e, const std::string& name) {
    for (const auto& f : e.fields)
      if (f.name == name) return &f.value;
    return nullptr;
  }
  /// A field's value as text (numbers in decimal, booleans as true/false), or nullopt.
  static std::optional<std::string> field(const log::Event& e, const std::string& name) {
    const auto* v = value(e, name);
    if (!v) return std::nullopt;
    if (auto* s = std::get_if<std::string>(v)) return *s;
    if (auto* u = std::get_if<std::uint64_t>(v)) return std::to_string(*u);
    if (auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(v)) return *b ? "true" : "false";
    if (auto* x = std::get_if<log::Formatted>(v)) return x->text;
    return std::nullopt;
  }

 private:
  struct Store {
    std::mutex m;
    std::condition_variable cv;
    std::vector<log::Event> events;
  };
  std::string filter_;
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  std::optional<log::ScopedLogger> scope_;  // last: the logger goes before the store it feeds
};

}  // namespace tulor::testkit

#pragma once
// Collects the log events of one test.
#include <memory>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tulor::testaudio {

class LogCapture {
 public:
  LogCapture() : events_(std::make_shared<Store>()) {
    log::LoggerConfig cfg;
    cfg.filter = *log::Filter::parse("trace");
    cfg.console = false;
    auto store = events_;
    cfg.forwarders.push_back([store](const log::Event& e) {
      std::lock_guard lock(store->mu);
      store->events.push_back(e);
    });
    log::reinstall_for_tests(std::move(cfg));
  }
  ~LogCapture() {
    log::LoggerConfig cfg;
    cfg.console = false;
    log::reinstall_for_tests(std::move(cfg));
  }

  std::vector<log::Event> with_message(const std::string& msg) const {
    std::lock_guard lock(events_->mu);
    std::vector<log::Event> out;
    for (const auto& e : events_->events)
      if (e.message && *e.message == msg) out.push_back(e);
    return out;
  }

  static const log::Value* field(const log::Event& e, const std::string& name) {
    for (const auto& f : e.fields)
      if (f.name == name) return &f.value;
    return nullptr;
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<log::Event> events;
  };
  std::shared_ptr<Store> events_;
};

/// Sets (or unsets, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tulor::testaudio

#pragma once
// Log recording and a scoped environment variable for the audio suites.
#include <memory>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/log_recorder.hpp"

namespace tulor::testaudio {

/// The shared recorder under the name these suites know it by.
using LogCapture = testkit::LogRecorder;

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

#pragma once
// Test helpers for the audio and capture suites: an event recorder (logs: fakes/log_recorder.hpp), and the check
// for the PulseAudio rig (a test that needs it fails under scripts/test when it is missing and is
// skipped otherwise).
#include <gtest/gtest.h>

#include "cmd/commands.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "fakes/log_recorder.hpp"
#include "fakes/rigs.hpp"
#include "core/runtime.hpp"
#include "fakes/join.hpp"
#include "events/events.hpp"
#include "platform/audio/audio_system.hpp"

namespace tulor::testkit {

/// Records every event sent through its emitter (give `emitter()` to the AppState or session under
/// test).
class EventRecorder {
 public:
  struct Item {
    std::optional<std::string> target;
    std::string name;
    Json payload;
  };
  events::Emitter emitter() const {
    return events::Emitter([s = s_](const std::optional<std::string>& target, const std::string& name, const std::string& payload) {
      {
        std::lock_guard lock(s->m);
        s->items.push_back({target, name, Json::parse(payload)});
        s->raw.push_back(payload);
      }
      s->cv.notify_all();
    });
  }
  std::vector<Item> named(const std::string& name) const {
    std::lock_guard lock(m_);
    std::vector<Item> out;
    for (auto& i : items_)
      if (i.name == name) out.push_back(i);
    return out;
  }
  std::vector<std::string> raw_named(const std::string& name) const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (std::size_t k = 0; k < items_.size(); ++k)
      if (items_[k].name == name) out.push_back(raw_[k]);
    return out;
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, t, [&] { return pred(items_); });
  }
  /// Waits until `pred` holds for the raw payloads of `name` (called under the recorder's lock).
  template <class Pred>
  bool wait_raw(const std::string& name, Pred pred, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, t, [&] {
      std::vector<std::string> raws;
      for (std::size_t k = 0; k < items_.size(); ++k)
        if (items_[k].name == name) raws.push_back(raw_[k]);
      return pred(raws);
    });
  }
  /// True once `name` was sent with exactly this payload text.
  bool wait_payload(const std::string& name, const std::string& payload, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    return wait_raw(name, [&](const std::vector<std::string>& raws) {
      for (auto& r : raws)
        if (r == payload) return true;
      return false;
    }, t);
  }
  bool wait_count(const std::string& name, std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    return wait([&](const std::vector<Item>& items) {
      std::size_t c = 0;
      for (auto& i : items) c += i.name == name;
      return c >= n;
    }, t);
  }

 private:
  struct Store {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Item> items;
    std::vector<std::string> raw;
  };
  std::shared_ptr<Store> s_ = std::make_shared<Store>();
  std::mutex& m_ = s_->m;
  std::condition_variable& cv_ = s_->cv;
  std::vector<Item>& items_ = s_->items;
  std::vector<std::string>& raw_ = s_->raw;
};

/// Runs a command body and gives the text it failed with, or "<no failure>".
template <class T>
std::string fail_text(awaitable<T> task) {
  try {
    run_sync(std::move(task));
  } catch (const cmd::CommandError& e) {
    return e.what();
  }
  return "<no failure>";
}

/// True when a PulseAudio server answers (PULSE_SERVER of the rig).
inline bool pulse_rig_available() {
  if (!std::getenv("PULSE_SERVER")) return false;
  auto sys = platform::audio::make_pulse_audio_system();
  auto in = sys->default_input();
  return in && in->has_value();
}

}  // namespace tulor::testkit

/// Skips (or, under scripts/test, fails) a test that needs the PulseAudio rig when it is missing.
#define TULOR_REQUIRE_PULSE_RIG()                                                    \
  TULOR_REQUIRE_RIG(::tulor::testkit::pulse_rig_available(), "the PulseAudio rig (PULSE_SERVER)", \
                    "source scripts/lib/pulse-rig.sh; pulse_rig_start DIR")

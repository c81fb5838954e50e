#pragma once
// Shared fixture for the speech-to-text tests: a scriptable back end on loopback, the back-end URL
// pointed at it, recorded events and log records, and short waits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "fakes/log_recorder.hpp"
#include "fakes/runtime.hpp"
#include "fakes/stt_server.hpp"
#include "events/events.hpp"
#include "stt/session.hpp"

namespace tulor::stt::testing {

using namespace std::chrono_literals;

struct Recorded {
  std::string name;
  Json payload;
  std::string raw;
};

/// Events and log records (the shared log recorder), with waits.
class Recorder {
 public:
  void add_event(std::string name, std::string raw) {
    {
      std::lock_guard lock(m_);
      auto payload = json::parse(raw);
      events_.push_back({std::move(name), std::move(payload), std::move(raw)});
    }
    cv_.notify_all();
  }
  /// Starts recording log records (the logger is replaced while the recorder lives).
  void start_logs() { logs_.start(); }
  void clear() {
    {
      std::lock_guard lock(m_);
      events_.clear();
    }
    logs_.clear();
  }
  std::vector<Recorded> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<log::Event> logs() { return logs_.events(); }
  std::vector<log::Event> logs_with(std::string_view message) { return logs_.with_message(std::string(message)); }
  bool wait_logs(std::string_view message, std::size_t n, std::chrono::milliseconds timeout = 20s) {
    return logs_.wait_for(std::string(message), n, timeout);
  }
  bool wait_events(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
  testkit::LogRecorder logs_{"trace", /*start_now=*/false};
};

/// A field of a log record, as text ("" when absent).
inline std::string field(const log::Event& e, std::string_view name) {
  return testkit::LogRecorder::field(e, std::string(name)).value_or("");
}

inline AudioChunk chunk(char fill, std::int16_t peak = 100, SpeechVerdict v = SpeechVerdict::Speech,
                        std::size_t bytes = 3200) {
  AudioChunk c;
  c.pcm.assign(bytes, static_cast<std::uint8_t>(fill));
  c.raw_peak = peak;
  c.speech_verdict = v;
  return c;
}

inline std::string bytes_of(const AudioChunk& c) { return std::string(c.pcm.begin(), c.pcm.end()); }

class SessionFixture : public ::testing::Test {
 protected:
  /// Records the events sent through it in `rec`.
  events::Emitter emitter{[this](const std::optional<std::string>&, const std::string& name, const std::string& payload) {
    rec.add_event(name, payload);
  }};
  void SetUp() override {
    ::setenv("TULOR_ASSISTANT_BACKEND_URL", server.base_url().c_str(), 1);
    ::unsetenv("VELMORA_BACKEND_URL");
    ::unsetenv("TULOR_ASSISTANT_APP_SECRET");
    ::unsetenv("VELMORA_APP_SECRET");
    rec.start_logs();
  }
  void TearDown() override {
    server.stop();
    // A failure seen once in a hundred loaded runs is explained by what the session logged.
    if (HasFailure())
      for (const auto& e : rec.logs()) std::fprintf(stderr, "  log: %s\n", log::format_console_line(e, false).c_str());
  }

  /// Short waits everywhere; the behaviour under test decides which ones matter.
  SessionOptions fast() {
    SessionOptions o;
    o.timings.idle_check_period = 20ms;
    o.timings.failsafe_period = 20ms;
    o.timings.finalize_gap = 50ms;
    o.timings.drain_window = 5s;
    o.timings.backoff_start = 20ms;
    o.timings.backoff_max = 15s;
    o.timings.transport = ws::Timeouts{3s, 3s, 3s, 1s};
    SessionTuning t;
    t.idle_close = 60s;
    t.failsafe_finalize = 0ms;
    o.tuning = t;
    o.tokens = [this]() -> awaitable<Result<std::string, auth::TokenError>> {
      ++token_calls;
      co_return std::string("tok-123");
    };
    return o;
  }

  SessionConfig config(std::uint8_t channel = 0, std::optional<std::string> meeting = std::nullopt) {
    SessionConfig c;
    c.channel = channel;
    c.meeting_id = std::move(meeting);
    c.event_name = kMeetingDeltaEvent;
    c.events = emitter;
    return c;
  }

  /// Joins a session whose queue was closed; fails the test on a hang.
  SessionResult join(rt::JoinHandle<SessionResult>& h) {
    auto out = h.join_blocking(30s);
    if (!out) {
      ADD_FAILURE() << "session did not end";
      h.abort();
      return unexpected(std::string("hung"));
    }
    if (auto* e = std::get_if<std::exception_ptr>(&*out)) {
      try {
        std::rethrow_exception(*e);
      } catch (const std::exception& ex) {
        return unexpected(std::string("exception: ") + ex.what());
      }
    }
    return std::get<0>(*out);
  }

  bool wait_conn(std::size_t n, std::function<bool(const fakes::SttConnection&)> pred = nullptr,
                 std::chrono::milliseconds timeout = 20s) {
    return server.wait_until(
        [&](const std::vector<fakes::SttConnection>& cs) { return cs.size() > n && (!pred || pred(cs[n])); }, timeout);
  }

  fakes::SttServer server;
  Recorder rec;
  std::atomic<int> token_calls{0};
};

}  // namespace tulor::stt::testing

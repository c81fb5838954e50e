#pragma once
// A stand-in speech-to-text session for the capture tests: records every AudioFrame, can stall (to
// fill its queue), and ends with a scripted result when its queue closes or when told to.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "capture/capture_pipeline.hpp"
#include "fakes/runtime.hpp"

namespace tulor::testkit {

struct FakeSession {
  std::mutex m;
  std::vector<stt::AudioFrame> frames;
  std::atomic<bool> stall{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> hang_on_close{false};
  std::atomic<bool> input_closed{false};  // every sender of its queue is gone (seen while stalled too)
  std::atomic<std::size_t> queued{0};      // frames waiting in its queue, as last seen while stalled
  stt::SessionResult close_result;  // success by default
  std::optional<stt::SessionResult> end_now;

  std::vector<stt::AudioChunk> chunks() {
    std::lock_guard lock(m);
    std::vector<stt::AudioChunk> out;
    for (auto& f : frames)
      if (auto* c = std::get_if<stt::AudioChunk>(&f)) out.push_back(*c);
    return out;
  }
  std::size_t muted_count() {
    std::lock_guard lock(m);
    std::size_t n = 0;
    for (auto& f : frames) n += std::holds_alternative<stt::Muted>(f);
    return n;
  }
  void end(stt::SessionResult r) {
    std::lock_guard lock(m);
    end_now = std::move(r);
  }
};

inline awaitable<stt::SessionResult> fake_session_task(std::shared_ptr<FakeSession> s, Receiver<stt::AudioFrame> rx) {
  while (true) {
    {
      std::lock_guard lock(s->m);
      if (s->end_now) co_return *s->end_now;
    }
    if (rx.closed()) s->input_closed = true;
    if (s->stall) {
      s->queued = rx.size();
      co_await rt::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    auto item = co_await rx.wait_for(std::chrono::milliseconds(10));
    if (!item) continue;
    if (!*item) {
      s->closed = true;
      while (s->hang_on_close) co_await rt::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(s->m);
      co_return s->close_result;
    }
    std::lock_guard lock(s->m);
    s->frames.push_back(std::move(**item));
  }
}

/// Starts fake sessions and keeps them by channel (the latest per channel).
struct FakeSessions {
  std::mutex m;
  std::map<int, std::vector<std::shared_ptr<FakeSession>>> by_channel;
  std::vector<std::optional<std::string>> meeting_ids;
  std::function<void(FakeSession&)> configure;

  capture::SessionStarter starter() {
    return [this](const rt::Runtime& runtime, stt::SessionConfig cfg) {
      auto s = std::make_shared<FakeSession>();
      if (configure) configure(*s);
      auto [tx, rx] = BoundedQueue<stt::AudioFrame>::make(stt::kAudioQueueCapacity);
      {
        std::lock_guard lock(m);
        by_channel[cfg.channel].push_back(s);
        meeting_ids.push_back(cfg.meeting_id);
      }
      auto h = rt::spawn(runtime, fake_session_task(s, std::move(rx)));
      return std::make_pair(std::move(tx), std::move(h));
    };
  }
  std::shared_ptr<FakeSession> get(int channel, std::size_t index = 0) {
    std::lock_guard lock(m);
    auto& v = by_channel[channel];
    return index < v.size() ? v[index] : nullptr;
  }
  std::size_t count(int channel) {
    std::lock_guard lock(m);
    return by_channel[channel].size();
  }
};

}  // namespace tulor::testkit

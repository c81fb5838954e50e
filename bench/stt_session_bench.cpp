// One hour of 100 ms chunks (36,000 frames of 3200 bytes) through a speech-to-text session against
// the loopback fake, faster than real time. The fake answers every chunk with a
// token frame stamped with its send time. Reports the process CPU time per hour of audio (session
// and fake together, so an upper bound for the session) and the time from the fake writing a token
// frame to the session emitting its event (loopback transit + read + decode + emit).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "fakes/runtime.hpp"
#include "fakes/stt_server.hpp"
#include "events/events.hpp"
#include "stt/session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tulor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunks = 36000;  // one hour of 100 ms chunks

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// `gap` between chunks (0: as fast as the queue takes them). Deadlines are absolute, so the pace
// does not drift with the feeder's own delays.
awaitable<void> feed(Sender<stt::AudioFrame> tx, std::chrono::microseconds gap) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (std::size_t i = 0; i < kChunks; ++i) {
    if (gap.count() > 0) {
      next += gap;
      timer.expires_at(next);
      co_await timer.async_wait(use_awaitable);
    }
    stt::AudioChunk c;
    c.pcm.assign(3200, static_cast<std::uint8_t>(i));
    c.raw_peak = 1000;
    c.speech_verdict = stt::SpeechVerdict::Speech;
    co_await tx.send_wait(stt::AudioFrame(std::move(c)));
  }
}

void BM_SttSessionHourOfAudio(benchmark::State& state) {
  log::LoggerConfig quiet;
  quiet.console = false;
  quiet.filter = *log::Filter::parse("warn");
  log::ScopedLogger scope(std::move(quiet));

  for (auto _ : state) {
    fakes::SttServer server;
    fakes::SttScript script;
    script.on_audio = [](std::size_t index, const std::string&) {
      nlohmann::ordered_json tok;
      tok["text"] = std::to_string(now_ns());
      tok["is_final"] = true;
      tok["start_ms"] = index * 100;
      tok["end_ms"] = index * 100 + 90;
      nlohmann::ordered_json frame;
      frame["type"] = "soniox";
      frame["tokens"] = nlohmann::ordered_json::array({tok});
      frame["final_audio_proc_ms"] = index * 100 + 50;
      frame["total_audio_proc_ms"] = index * 100 + 100;
      return std::vector<fakes::SttAction>{fakes::SttAction::text(frame.dump())};
    };
    script.keep_audio = false;
    server.set_default_script(script);
    ::setenv("TULOR_ASSISTANT_BACKEND_URL", server.base_url().c_str(), 1);

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::int64_t> latencies;
    latencies.reserve(kChunks);
    bool finished = false;
    const events::Emitter to_pages([&](const std::optional<std::string>&, const std::string&, const std::string& payload) {
      const auto at = now_ns();
      auto j = json::parse(payload);
      std::lock_guard lock(m);
      if (j.contains("finished")) {
        finished = true;
      } else if (!j["tokens"].empty()) {
        latencies.push_back(at - std::stoll(j["tokens"][0]["text"].get<std::string>()));
      }
      cv.notify_all();
    });

    stt::SessionOptions o;
    o.tuning = stt::SessionTuning{};
    o.tuning->idle_close = std::chrono::hours(2);
    o.tuning->failsafe_finalize = 4000ms;
    o.timings.drain_window = 60s;
    stt::SessionConfig cfg;
    cfg.channel = 0;
    cfg.events = to_pages;

    const double cpu0 = process_cpu_s();
    const auto wall0 = Clock::now();
    auto [tx, h] = stt::start_session(*testkit::runtime(), cfg, o);
    auto feeder = testkit::spawn(feed(std::move(tx), std::chrono::microseconds(state.range(0))));  // the sender closes when the feeder ends
    feeder.join_blocking(std::chrono::minutes(30));
    auto result = h.join_blocking(std::chrono::minutes(30));
    const double cpu = process_cpu_s() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();

    if (!result || !std::holds_alternative<stt::SessionResult>(*result) ||
        !std::get<stt::SessionResult>(*result)) {
      state.SkipWithError("session did not confirm its transcript");
      return;
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
      return latencies.empty() ? 0.0 : double(latencies[std::size_t(p * double(latencies.size() - 1))]) / 1000.0;
    };
    state.counters["cpu_s_per_audio_hour"] = cpu;
    state.counters["wall_s_per_audio_hour"] = wall;
    state.counters["events"] = double(latencies.size());
    state.counters["latency_p50_us"] = pct(0.50);
    state.counters["latency_p95_us"] = pct(0.95);
    state.counters["latency_p99_us"] = pct(0.99);
    state.counters["latency_max_us"] = pct(1.0);
    (void)finished;
  }
}
// Arg: microseconds between chunks. 1000 runs the hour 100 times faster than real time with the
// queue mostly empty, as in capture; 0 floods the queue (audio is always served before server
// frames then, so the latency figure there shows the queue's depth, not the read path).
BENCHMARK(BM_SttSessionHourOfAudio)->Arg(1000)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Live capture of both channels on a PulseAudio server (scripts/lib/pulse-rig.sh) for 60 s (or
// TULOR_BENCH_SECONDS): the real sources and pipelines, sessions that only count chunks. Reports
// the process's CPU use and the blocks lost on the way (target: none at real-time rate).
#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "commands/capture.hpp"
#include "core/log.hpp"
#include "platform/audio/audio_system.hpp"

using namespace tulor;
using namespace std::chrono_literals;

namespace {
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Counts {
  std::atomic<std::uint64_t> chunk_bytes[2]{};
  std::atomic<std::uint64_t> mic_drops{0};
};

void BM_LiveCaptureTwoChannels(benchmark::State& st) {
  if (!std::getenv("PULSE_SERVER")) {
    st.SkipWithError("needs the PulseAudio rig (PULSE_SERVER)");
    return;
  }
  const int seconds = std::getenv("TULOR_BENCH_SECONDS") ? std::atoi(std::getenv("TULOR_BENCH_SECONDS")) : 60;
  auto counts = std::make_shared<Counts>();
  log::LoggerConfig cfg;
  cfg.console = false;
  cfg.forwarders.push_back([counts](const log::Event& e) {
    if (e.message && *e.message == "mic frames dropped (pipeline backpressure)")
      for (auto& f : e.fields)
        if (auto* v = std::get_if<std::uint64_t>(&f.value); v && f.name == "drops") counts->mic_drops = *v;
  });
  log::reinstall_for_tests(std::move(cfg));
  ::setenv("TULOR_ASSISTANT_AEC_WARMUP_MS", "0", 1);
  capture::set_session_starter_for_tests([counts](voxtral::ToneShadowConfig c) {
    auto [tx, rx] = BoundedQueue<voxtral::AudioFrame>::make(voxtral::kAudioQueueCapacity);
    const int ch = c.channel;
    auto h = rt::spawn([](Receiver<voxtral::AudioFrame> rx, std::shared_ptr<Counts> counts, int ch) -> awaitable<voxtral::SessionResult> {
      while (auto f = co_await rx.wait())
        if (auto* chunk = std::get_if<voxtral::AudioChunk>(&*f)) counts->chunk_bytes[ch] += chunk->pcm.size();
      co_return voxtral::SessionResult();
    }(std::move(rx), counts, ch));
    return std::make_pair(std::move(tx), std::move(h));
  });
  for (auto _ : st) {
    auto state = AppState::create();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto s = asio::co_spawn(rt::make_strand(), capture::start_capture(state, std::nullopt, std::nullopt, std::nullopt),
                            asio::use_future).get();
    if (!s.loopback_ok) st.SkipWithError("system sound did not start");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    asio::co_spawn(rt::make_strand(), capture::stop_capture(state), asio::use_future).get();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    st.counters["cpu_percent"] = 100.0 * cpu / wall;
    st.counters["mic_dropped_blocks"] = static_cast<double>(counts->mic_drops.load());
    // 16 kHz mono 16-bit: 32000 bytes a second per channel; a shortfall is audio lost on the way.
    for (int ch = 0; ch < 2; ++ch) {
      const double got = counts->chunk_bytes[ch].load() / 32000.0;
      st.counters[ch == 0 ? "mic_seconds_delivered" : "loopback_seconds_delivered"] = got;
      st.counters[ch == 0 ? "mic_missing_blocks" : "loopback_missing_blocks"] = std::max(0.0, (seconds - got) * 100.0 - 50.0);
    }
  }
  capture::set_session_starter_for_tests(nullptr);
}
}  // namespace

BENCHMARK(BM_LiveCaptureTwoChannels)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();

// Live capture of both channels on a PulseAudio server (scripts/lib/pulse-rig.sh) for 60 s (or
// TULOR_BENCH_SECONDS). BM_LiveCaptureTwoChannels: the real sources and pipelines, sessions that
// only count chunks. BM_WholeMeeting: the same into two real speech-to-text sessions against the
// local stand-in server, with the echo canceller and events. Both report the process's CPU (in %
// of one core, and ms per second of audio) and the blocks lost on the way (target: none; CPU a
// few per cent of one core).
#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <thread>

#include "commands/capture.hpp"
#include "fakes/stt_server.hpp"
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
  capture::RunOptions options;
  options.start_session = [counts](voxtral::ToneShadowConfig c) {
    auto [tx, rx] = BoundedQueue<voxtral::AudioFrame>::make(voxtral::kAudioQueueCapacity);
    const int ch = c.channel;
    auto h = rt::spawn([](Receiver<voxtral::AudioFrame> rx, std::shared_ptr<Counts> counts, int ch) -> awaitable<voxtral::SessionResult> {
      while (auto f = co_await rx.wait())
        if (auto* chunk = std::get_if<voxtral::AudioChunk>(&*f)) counts->chunk_bytes[ch] += chunk->pcm.size();
      co_return voxtral::SessionResult();
    }(std::move(rx), counts, ch));
    return std::make_pair(std::move(tx), std::move(h));
  };
  for (auto _ : st) {
    auto state = AppState::create();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto s = asio::co_spawn(rt::make_strand(), capture::start_capture(state, std::nullopt, std::nullopt, std::nullopt, options),
                            asio::use_future).get();
    if (!s.loopback_ok) st.SkipWithError("system sound did not start");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    asio::co_spawn(rt::make_strand(), capture::stop_capture(state), asio::use_future).get();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    st.counters["cpu_percent"] = 100.0 * cpu / wall;
    st.counters["cpu_ms_per_audio_s"] = 1000.0 * cpu / seconds;
    st.counters["mic_dropped_blocks"] = static_cast<double>(counts->mic_drops.load());
    // 16 kHz mono 16-bit: 32000 bytes a second per channel; a shortfall is audio lost on the way.
    for (int ch = 0; ch < 2; ++ch) {
      const double got = counts->chunk_bytes[ch].load() / 32000.0;
      st.counters[ch == 0 ? "mic_seconds_delivered" : "loopback_seconds_delivered"] = got;
      st.counters[ch == 0 ? "mic_missing_blocks" : "loopback_missing_blocks"] = std::max(0.0, (seconds - got) * 100.0 - 50.0);
    }
  }
}
void BM_WholeMeeting(benchmark::State& st) {
  if (!std::getenv("PULSE_SERVER")) {
    st.SkipWithError("needs the PulseAudio rig (PULSE_SERVER)");
    return;
  }
  const int seconds = std::getenv("TULOR_BENCH_SECONDS") ? std::atoi(std::getenv("TULOR_BENCH_SECONDS")) : 60;
  log::LoggerConfig cfg;
  cfg.console = false;
  log::reinstall_for_tests(std::move(cfg));
  const auto dir = std::filesystem::temp_directory_path() / ("meeting-bench-" + std::to_string(::getpid()));
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  fakes::SttServer server;
  ::setenv("TULOR_ASSISTANT_BACKEND_URL", server.base_url().c_str(), 1);
  ::setenv("TULOR_ASSISTANT_APP_SECRET", "bench", 1);
  ::setenv("TULOR_ASSISTANT_AEC_WARMUP_MS", "0", 1);
  // Both sides talk all the time (a tone each), so that neither session idles on silence.
  auto sys = platform::audio::system();
  std::vector<std::unique_ptr<platform::audio::Stream>> players;
  if (auto outs = sys->outputs())
    for (auto& o : *outs) {
      if (o.id != "speaker" && o.id != "mic_feed") continue;
      auto n = std::make_shared<std::uint64_t>(0);
      const double f = o.id == "speaker" ? 440.0 : 660.0;
      auto p = sys->play(o, [n, f, rate = o.rate, ch = o.channels](std::span<float> out) {
        for (std::size_t i = 0; i + ch <= out.size(); i += ch) {
          const auto v = static_cast<float>(0.3 * std::sin(2 * 3.141592653589793 * f * double((*n)++) / rate));
          for (std::size_t c = 0; c < ch; ++c) out[i + c] = v;
        }
      }, {});
      if (p) players.push_back(std::move(*p));
    }
  if (players.size() != 2) {
    st.SkipWithError("could not play into the rig's speaker and mic_feed");
    return;
  }
  for (auto _ : st) {
    auto state = AppState::create();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto s = asio::co_spawn(rt::make_strand(), capture::start_capture(state, std::nullopt, std::nullopt, std::nullopt),
                            asio::use_future).get();
    if (!s.loopback_ok || !s.mic_ok) st.SkipWithError("capture did not start");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    asio::co_spawn(rt::make_strand(), capture::stop_capture(state), asio::use_future).get();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    st.counters["cpu_percent"] = 100.0 * cpu / wall;
    st.counters["cpu_ms_per_audio_s"] = 1000.0 * cpu / seconds;
    // What reached the stand-in: 16 kHz 16-bit mono, 32000 bytes a second per channel.
    double got[2] = {0, 0};
    for (auto& c : server.connections()) {
      const int ch = c.request.query_param("speaker") == "M" ? 0 : 1;
      for (auto& f : c.frames)
        if (f.kind == fakes::SttFrame::Kind::Binary) got[ch] += double(f.data.size()) / 32000.0;
    }
    for (int ch = 0; ch < 2; ++ch) {
      st.counters[ch == 0 ? "mic_seconds_delivered" : "loopback_seconds_delivered"] = got[ch];
      st.counters[ch == 0 ? "mic_missing_blocks" : "loopback_missing_blocks"] = std::max(0.0, (seconds - got[ch]) * 100.0 - 50.0);
    }
  }
  players.clear();
  ::unsetenv("TULOR_ASSISTANT_BACKEND_URL");
  ::unsetenv("TULOR_ASSISTANT_APP_SECRET");
  std::filesystem::remove_all(dir);
}
}  // namespace

BENCHMARK(BM_WholeMeeting)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LiveCaptureTwoChannels)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();

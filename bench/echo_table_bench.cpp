// The echo canceller with its defaults (no environment variable) across echo delays and clock
// drift, on scenes it makes itself (tests/audio/echo_scene.hpp: espeak-ng speech, a band-limited
// path of reflections, deterministic). Prints one table: delay x drift -> echo removed after
// warm-up, near-end change, double-talk retention, and the canceller's CPU in % of one core.
// Goals: >= 40 dB, |near| <= 1 dB, double talk >= -6 dB, CPU <= 1%.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>

#include "audio/echo_canceller.hpp"
#include "audio/echo_scene.hpp"

namespace {

using namespace tulor::audio;
namespace ta = tulor::testaudio;

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Row {
  ta::EchoFigures fig;
  double cpu_pct = 0;
};

// `late_blocks`: the system sound's blocks reach the canceller that many 10 ms blocks after the
// microphone's block of the same moment (their capture times say when they were recorded).
Row run(const ta::EchoScene& sc, int late_blocks) {
  Row row;
  auto aec = build_echo_canceller();
  if (!aec) return row;
  std::vector<float> out;
  out.reserve(sc.mic.size());
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const double c0 = thread_cpu_s();
  const std::size_t n = sc.mic.size() / kAecFrame;
  for (std::size_t b = 0; b < n + late_blocks; ++b) {
    if (b >= static_cast<std::size_t>(late_blocks)) {
      const std::size_t r = (b - late_blocks) * kAecFrame;
      aec->feed_render(std::span(sc.far).subspan(r, kAecFrame), ta::EchoScene::far_time(t0, r));
    }
    if (b < n) {
      const std::size_t i = b * kAecFrame;
      auto y = aec->process_capture(std::span(sc.mic).subspan(i, kAecFrame), sc.mic_time(t0, i));
      out.insert(out.end(), y.begin(), y.end());
    }
  }
  auto rest = aec->flush_capture();
  out.insert(out.end(), rest.begin(), rest.end());
  row.cpu_pct = 100.0 * (thread_cpu_s() - c0) / double(ta::EchoScene::kSeconds);
  row.fig = ta::measure_scene(sc, out);
  return row;
}

void BM_EchoTable(benchmark::State& state) {
  ta::TempDir dir;
  const auto voices = ta::EchoScene::voices(dir.path);
  if (!voices.ok()) {
    state.SkipWithError("espeak-ng and sox are needed");
    return;
  }
  struct Case {
    int delay_ms;
    double ppm;
    int late_blocks;
  };
  std::vector<Case> cases;
  for (int d : {10, 20, 40, 60, 80, 120, 150, 200, 250, 300})
    for (double ppm : {0.0, 100.0, -100.0}) cases.push_back({d, ppm, 0});
  for (int d : {20, 150}) cases.push_back({d, 0.0, 5});

  for (auto _ : state) {
    double worst_erle = 1e9, worst_near = 0, worst_dt = 1e9, worst_cpu = 0;
    std::printf("\n[echo] delay ms | drift ppm | sys late | ERLE dB (first/last) | near dB | double talk dB | CPU %%\n");
    for (const auto& c : cases) {
      const auto sc = ta::EchoScene::make(dir.path, voices, c.delay_ms, c.ppm);
      if (!sc.ok) {
        state.SkipWithError("could not make a scene");
        return;
      }
      const auto r = run(sc, c.late_blocks);
      std::printf("[echo] %8d | %+9.0f | %5d ms | %6.1f (%5.1f/%5.1f) | %+7.2f | %+14.2f | %5.2f\n", c.delay_ms,
                  c.ppm, c.late_blocks * 10, r.fig.erle(), r.fig.erle_first, r.fig.erle_last, r.fig.near_change,
                  r.fig.double_talk, r.cpu_pct);
      std::fflush(stdout);
      worst_erle = std::min(worst_erle, r.fig.erle());
      if (std::abs(r.fig.near_change) > std::abs(worst_near)) worst_near = r.fig.near_change;
      worst_dt = std::min(worst_dt, r.fig.double_talk);
      worst_cpu = std::max(worst_cpu, r.cpu_pct);
    }
    std::printf("[echo] worst: ERLE %.1f dB (goal >= 40), near %+.2f dB (goal within 1), double talk %+.2f dB "
                "(goal >= -6), CPU %.2f%% (goal <= 1)\n",
                worst_erle, worst_near, worst_dt, worst_cpu);
    state.counters["worst_erle_db"] = worst_erle;
    state.counters["worst_near_db"] = worst_near;
    state.counters["worst_double_talk_db"] = worst_dt;
    state.counters["worst_cpu_pct"] = worst_cpu;
  }
}
BENCHMARK(BM_EchoTable)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// The echo canceller with its defaults (no environment variable), driven exactly as the capture
// pipelines drive it: a 48 kHz stereo microphone and the system sound (48 kHz, mixed to mono) in
// 10 ms blocks with capture times, handed on four at a time, each stream through its resampler
// (tests/audio/device_echo_scene.hpp: a band-limited path of reflections) on espeak-ng speech made
// at start, or on the scene's synthetic voices when TULOR_BENCH_VOICES=synthetic or espeak-ng and
// sox are missing. One table: echo delay x clock drift, the system sound arriving late, the path
// jumping in each direction -> ERLE over 0-2 s, 2-10 s and steady (from 5 s), the near end's change,
// double talk, how often the delay in use changed after 5 s, the time to follow a jump, and the
// CPU per second of audio: both chains, and of that the canceller with its estimator.
// Goals: steady >= 45 dB, 2-10 s >= 30 dB, |near| <= 1 dB, double talk >= -6 dB, a jump followed
// within 3 s, CPU <= 1% of a core. TULOR_BENCH_REFERENCE=1 adds rows with the true delay set by hand;
// TULOR_BENCH_TRACE=1 prints each row's delay in use and ERLE second by second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/device_echo_scene.hpp"
#include "audio/signals.hpp"

namespace {

using namespace tulor::audio;
namespace ta = tulor::testaudio;

struct Case {
  ta::SceneSetup setup;
  int sys_late_groups = 0;
  bool true_delay = false;  // TULOR_ASSISTANT_AEC_DELAY_MS set to the path's delay
};

ta::SceneVoices speech_voices(const std::filesystem::path& dir) {
  const std::string voice = ta::have_russian_voice(dir) ? "ru" : "en";
  ta::SceneVoices v;
  v.far = ta::speak(dir, "far", voice,
                    "Добрый день, коллеги. Сегодня мы обсудим план работ на следующий квартал, бюджет и "
                    "сроки запуска нового продукта. Прошу всех высказаться по очереди, начнём с отдела продаж.",
                    40, 170, 48000);
  v.near = ta::speak(dir, "near", voice + "+f3",
                     "Спасибо, я согласна с планом, но предлагаю перенести запуск на две недели, чтобы "
                     "спокойно закончить тестирование.",
                     75, 150, 48000);
  return v;
}

void BM_EchoTable(benchmark::State& state) {
  ta::TempDir dir;
  ta::SceneVoices voices;
  const char* which = std::getenv("TULOR_BENCH_VOICES");
  if (!(which && std::string(which) == "synthetic") && ta::have_tools()) voices = speech_voices(dir.path);
  std::printf("\n[echo] voices: %s\n", voices.ok() ? "espeak-ng speech" : "synthetic");
  std::vector<Case> cases;
  for (int d : {10, 40, 80, 120, 200, 300}) cases.push_back({{.delay_ms = d}});
  for (int d : {10, 120, 300})
    for (double ppm : {100.0, -100.0}) cases.push_back({{.delay_ms = d, .ppm = ppm}});
  cases.push_back({{.delay_ms = 20}, 2});
  cases.push_back({{.delay_ms = 150}, 2});
  cases.push_back({{.delay_ms = 40, .layout = ta::SceneLayout::Jump, .jump_to_ms = 150}});
  cases.push_back({{.delay_ms = 150, .layout = ta::SceneLayout::Jump, .jump_to_ms = 40}});
  if (const char* r = std::getenv("TULOR_BENCH_REFERENCE"); r && std::string(r) == "1")
    for (int d : {40, 120}) cases.push_back({{.delay_ms = d}, 0, true});

  for (auto _ : state) {
    double worst_steady = 1e9, worst_settling = 1e9, worst_near = 0, worst_dt = 1e9, worst_cpu = 0, worst_jump = 0;
    std::printf(
        "\n[echo] delay ms | drift ppm | sys late | 0-2 s dB | 2-10 s dB | steady dB | near dB | double talk dB | "
        "delay changes | delay at end | jump followed s | CPU %% chain / canceller\n");
    for (const auto& c : cases) {
      const ta::DeviceScene sc(c.setup, &voices);
      AecSettings settings;
      if (c.true_delay) settings.delay_ms = c.setup.delay_ms;
      auto aec = build_echo_canceller(settings);
      if (!aec) {
        state.SkipWithError("no echo canceller");
        return;
      }
      const auto run = ta::drive_chain(sc, aec, c.sys_late_groups);
      const auto f = ta::chain_figures(sc, run);
      const bool jump = c.setup.layout == ta::SceneLayout::Jump;
      const std::string delay = jump ? std::to_string(c.setup.delay_ms) + ">" + std::to_string(c.setup.jump_to_ms)
                                     : std::to_string(c.setup.delay_ms) + (c.true_delay ? " set" : "");
      char jump_s[16] = "-";
      if (jump) std::snprintf(jump_s, sizeof jump_s, f.reconverge_s < 0 ? "never" : "%.0f", f.reconverge_s);
      std::printf("[echo] %8s | %+9.0f | %5d ms | %8.1f | %9.1f | %9.1f | %+7.2f | %+14.2f | %13d | %12d | %15s | %5.2f / %4.2f\n",
                  delay.c_str(), c.setup.ppm, c.sys_late_groups * 40, f.early, f.settling, f.steady,
                  jump ? 0.0 : f.near_change, jump ? 0.0 : f.double_talk, f.delay_changes, aec->delay_ms(), jump_s,
                  f.cpu_pct, f.aec_cpu_pct);
      if (std::getenv("TULOR_BENCH_TRACE")) {
        std::printf("[echo]   by second, delay ms / ERLE dB:");
        for (std::size_t k = 0; k < run.delay_by_second.size(); ++k)
          std::printf(" %d/%.0f", run.delay_by_second[k], ta::chain_erle(run, double(k), double(k + 1)));
        std::printf("\n[echo]   changes, s: delay ms, drift ppm:");
        for (const auto& ch : run.changes) std::printf(" %.2f: %d, %.0f;", ch.at_s, ch.delay_ms, ch.drift_ppm);
        std::printf("\n");
      }
      std::fflush(stdout);
      if (c.true_delay) continue;
      worst_steady = std::min(worst_steady, f.steady);
      worst_settling = std::min(worst_settling, f.settling);
      if (!jump) {
        if (std::abs(f.near_change) > std::abs(worst_near)) worst_near = f.near_change;
        worst_dt = std::min(worst_dt, f.double_talk);
      } else {
        worst_jump = std::max(worst_jump, f.reconverge_s < 0 ? 1e9 : f.reconverge_s);
      }
      worst_cpu = std::max(worst_cpu, f.aec_cpu_pct);
    }
    std::printf("[echo] worst: steady %.1f dB (goal >= 45), 2-10 s %.1f dB (goal >= 30), near %+.2f dB (goal within 1), "
                "double talk %+.2f dB (goal >= -6), jump followed in %.0f s (goal <= 3), canceller CPU %.2f%% (goal <= 1)\n",
                worst_steady, worst_settling, worst_near, worst_dt, worst_jump, worst_cpu);
    state.counters["worst_steady_db"] = worst_steady;
    state.counters["worst_settling_db"] = worst_settling;
    state.counters["worst_near_db"] = worst_near;
    state.counters["worst_double_talk_db"] = worst_dt;
    state.counters["worst_jump_s"] = worst_jump;
    state.counters["worst_cpu_pct"] = worst_cpu;
  }
}
BENCHMARK(BM_EchoTable)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// The echo canceller with its defaults on live PulseAudio echo paths of 20, 60 and 150 ms (the rig of
// scripts/lib/pulse-rig.sh), several takes each (TULOR_BENCH_RUNS, default 3): echo removed over
// the far-end-only stretch and its worst second, the near end's change, the delay found, and the
// rig's own path over the take. Goal: at least 35 dB on every take whose rig path held still.
// TULOR_ECHO_PATH_SAVE=DIR keeps the takes; TULOR_ECHO_PATH_LOAD=DIR replays kept takes instead of
// recording (no rig needed), so that changes compare on the same audio; TULOR_ECHO_PATH_TRACE=1 adds
// the delay in use and the clocks' drift every half second of each take.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "audio_echo_path/echo_path_rig.hpp"

namespace {

namespace ta = tulor::testaudio;

void BM_EchoPathLive(benchmark::State& state) {
  const char* load = std::getenv("TULOR_ECHO_PATH_LOAD");
  const char* save = std::getenv("TULOR_ECHO_PATH_SAVE");
  if (!load && !ta::pulse_rig_up()) {
    state.SkipWithError("needs the PulseAudio rig (PULSE_SERVER) or TULOR_ECHO_PATH_LOAD");
    return;
  }
  if (!load && !ta::have_tools()) {
    state.SkipWithError("espeak-ng and sox are needed");
    return;
  }
  const int runs = std::getenv("TULOR_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("TULOR_BENCH_RUNS"))) : 3;
  for (auto _ : state) {
    double worst = 1e9;
    int takes = 0;
    double worst_still = 1e9;
    int still_takes = 0;
    std::printf("\n[echo-path] path ms | take | ERLE dB | worst second dB | near dB | delay found ms | rig path ms (spread)\n");
    for (int path_ms : {20, 60, 150}) {
      for (int run = 0; run < runs; ++run) {
        const auto name = "path" + std::to_string(path_ms) + "_take" + std::to_string(run) + ".bin";
        std::optional<ta::EchoRecording> rec;
        if (load) {
          rec = ta::load_recording(std::filesystem::path(load) / name);
          if (!rec) continue;
        } else {
          std::string error;
          rec = ta::record_echo_path(path_ms, error);
          if (rec->blocks.size() < 100) {
            state.SkipWithError(("recording failed: " + error).c_str());
            return;
          }
          if (save) {
            std::filesystem::create_directories(save);
            ta::save_recording(*rec, std::filesystem::path(save) / name);
          }
        }
        std::string trace;
        const auto r = ta::replay_echo_path(*rec, std::getenv("TULOR_ECHO_PATH_TRACE") ? &trace : nullptr);
        // The rig's own path, measured as the rig test does: a take whose loopback moved is no fixed
        // echo path, and the rig test records it again.
        const auto path = ta::rig_path_ms(*rec);
        const bool still = ta::rig_path_still(path);
        std::printf("[echo-path] %7d | %4d | %7.1f | %15.1f | %+7.2f | %14d | %s\n", path_ms, run, r.erle,
                    r.worst_second, r.near_change, r.delay_ms, ta::describe_rig_path(path).c_str());
        std::fputs(trace.c_str(), stdout);
        std::fflush(stdout);
        worst = std::min(worst, r.erle);
        ++takes;
        if (still) worst_still = std::min(worst_still, r.erle), ++still_takes;
      }
    }
    std::printf("[echo-path] worst take: %.1f dB over %d takes; %.1f dB over the %d whose rig path held still "
                "(goal >= 35)\n", worst, takes, still_takes ? worst_still : 0.0, still_takes);
    state.counters["worst_erle_db"] = worst;
    state.counters["takes"] = takes;
    state.counters["worst_still_erle_db"] = still_takes ? worst_still : 0.0;
    state.counters["still_takes"] = still_takes;
  }
}
BENCHMARK(BM_EchoPathLive)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Live capture of both channels on a PulseAudio server (scripts/lib/pulse-rig.sh) for 60 s (or
// TULOR_BENCH_SECONDS). BM_LiveCaptureTwoChannels: the real sources and pipelines, sessions that
// only count chunks. BM_WholeMeeting: the same into two real speech-to-text sessions against the
// local stand-in server, with the echo canceller and events, while the two sides talk in turns
// (espeak-ng sentences played by child processes; TULOR_BENCH_BOTH_TALK=1: both all the time). Both report the process's CPU (in %
// of one core, and ms per second of audio) and the blocks lost on the way (target: none; CPU a
// few per cent of one core).
#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "audio/signals.hpp"
#include "capture/capture.hpp"
#include "fakes/runtime.hpp"
#include "fakes/stt_server.hpp"
#include "core/log.hpp"
#include "core/log_texts.hpp"
#include "platform/audio/audio_system.hpp"

using namespace tulor;
using namespace std::chrono_literals;

namespace {
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of every thread of this process by thread name (threads that ended are not counted).
std::map<std::string, double> cpu_by_thread() {
  std::map<std::string, double> out;
  const double tick = double(sysconf(_SC_CLK_TCK));
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[line.substr(open + 1, close - open - 1)] += (utime + stime) / tick;
  }
  return out;
}

// Prints where the CPU went between two snapshots, in % of one core over `wall` seconds.
void print_threads(const char* what, const std::map<std::string, double>& before,
                   const std::map<std::string, double>& after, double wall) {
  std::printf("[cpu] %s, by thread (%% of one core):", what);
  for (const auto& [name, sec] : after) {
    const auto b = before.find(name);
    const double d = sec - (b == before.end() ? 0.0 : b->second);
    if (d * 100.0 / wall >= 0.05) std::printf(" %s %.2f;", name.c_str(), d * 100.0 / wall);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// A sentence spoken by espeak-ng for `seconds`, as a 48 kHz 16-bit WAV (empty on failure): the two
// sides take turns, each speaking its sentence then keeping silent while the other speaks
// (`second` starts with the silence), with TULOR_BENCH_BOTH_TALK=1 both all the time.
std::string looped_speech(const std::filesystem::path& dir, const std::string& name, const std::string& text,
                          int channels, int seconds, bool second) {
  const std::string voice = testaudio::have_russian_voice(dir) ? "ru" : "en";
  const auto one = testaudio::speak(dir, name, name == "far" ? voice : voice + "+f3", text, 40, 160);
  if (one.empty()) return {};
  const bool both = std::getenv("TULOR_BENCH_BOTH_TALK") && std::string(std::getenv("TULOR_BENCH_BOTH_TALK")) == "1";
  const std::size_t turn = 4 * 16000;  // 4 s each, longer than either sentence
  std::vector<float> all(static_cast<std::size_t>(seconds) * 16000, 0.0f);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (both) {
      all[i] = one[i % one.size()];
      continue;
    }
    const std::size_t in_turn = i % (2 * turn);
    const bool mine = second ? in_turn >= turn : in_turn < turn;
    if (mine && in_turn % turn < one.size()) all[i] = one[in_turn % turn];
  }
  const auto raw = dir / (name + "-loop.f32"), wav = dir / (name + "-loop.wav");
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size() * 4));
  if (!testaudio::run({"sox", "-t", "raw", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", raw.string(),
                       "-r", "48000", "-c", std::to_string(channels), "-b", "16", wav.string()}))
    return {};
  return wav.string();
}

// `paplay` of a file into a sink, stopped by the destructor.
class Player {
 public:
  Player(const std::string& wav, const std::string& sink) {
    std::vector<std::string> argv = {"paplay", "-d", sink, wav};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "paplay", nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Player() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

struct Counts {
  std::atomic<std::uint64_t> chunk_bytes[2]{};
  std::atomic<std::uint64_t> mic_drops{0};
};

void BM_LiveCaptureTwoChannels(benchmark::State& st) {
  const char* what = "live capture";
  if (!std::getenv("PULSE_SERVER")) {
    st.SkipWithError("needs the PulseAudio rig (PULSE_SERVER)");
    return;
  }
  const int seconds = std::getenv("TULOR_BENCH_SECONDS") ? std::atoi(std::getenv("TULOR_BENCH_SECONDS")) : 60;
  auto counts = std::make_shared<Counts>();
  log::LoggerConfig cfg;
  cfg.console = false;
  cfg.forwarders.push_back([counts](const log::Event& e) {
    if (e.message && *e.message == log::texts::kMicFramesDropped)
      for (auto& f : e.fields)
        if (auto* v = std::get_if<std::uint64_t>(&f.value); v && f.name == "drops") counts->mic_drops = *v;
  });
  log::ScopedLogger scope(std::move(cfg));
  capture::RunOptions options;
  options.timings.aec_warmup = std::chrono::milliseconds(0);
  options.audio = platform::audio::make_pulse_audio_system();  // start_capture needs its sound server
  options.start_session = [counts](const rt::Runtime& runtime, stt::SessionConfig c) {
    auto [tx, rx] = BoundedQueue<stt::AudioFrame>::make(stt::kAudioQueueCapacity);
    const int ch = c.channel;
    auto h = rt::spawn(runtime, [](Receiver<stt::AudioFrame> rx, std::shared_ptr<Counts> counts, int ch) -> awaitable<stt::SessionResult> {
      while (auto f = co_await rx.wait())
        if (auto* chunk = std::get_if<stt::AudioChunk>(&*f)) counts->chunk_bytes[ch] += chunk->pcm.size();
      co_return stt::SessionResult();
    }(std::move(rx), counts, ch));
    return std::make_pair(std::move(tx), std::move(h));
  };
  for (auto _ : st) {
    auto state = app::AppState::create();
    const auto threads0 = cpu_by_thread();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto s = asio::co_spawn(testkit::runtime()->make_strand(), capture::start_capture(state, std::nullopt, std::nullopt, std::nullopt, options),
                            asio::use_future).get();
    if (!s.loopback_ok) st.SkipWithError("system sound did not start");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Before the stop: the capture's threads end with it.
    print_threads(what, threads0, cpu_by_thread(), double(seconds));
    asio::co_spawn(testkit::runtime()->make_strand(), capture::stop_capture(state), asio::use_future).get();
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
  const char* what = "whole meeting";
  if (!std::getenv("PULSE_SERVER")) {
    st.SkipWithError("needs the PulseAudio rig (PULSE_SERVER)");
    return;
  }
  const int seconds = std::getenv("TULOR_BENCH_SECONDS") ? std::atoi(std::getenv("TULOR_BENCH_SECONDS")) : 60;
  // Audio lost on the way: microphone blocks the pipeline could not take, chunks a session's queue
  // could not take (the stand-in's byte count also misses what a session holds back while idle).
  auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  log::LoggerConfig cfg;
  cfg.console = false;
  cfg.forwarders.push_back([lost](const log::Event& e) {
    if (e.message && (*e.message == log::texts::kMicFramesDropped ||
                      *e.message == log::texts::kSttQueueFull))
      ++*lost;
  });
  log::ScopedLogger scope(std::move(cfg));
  const auto dir = std::filesystem::temp_directory_path() / ("meeting-bench-" + std::to_string(::getpid()));
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  fakes::SttServer server;
  ::setenv("TULOR_ASSISTANT_BACKEND_URL", server.base_url().c_str(), 1);
  ::setenv("TULOR_ASSISTANT_APP_SECRET", "bench", 1);
  capture::RunOptions options;
  options.timings.aec_warmup = std::chrono::milliseconds(0);
  options.audio = platform::audio::make_pulse_audio_system();  // start_capture needs its sound server
  // The two sides talk in turns (a sentence each), played by child processes: the players are not
  // the application, so their CPU stays out of the figures.
  testaudio::TempDir voices;
  const auto far_wav = looped_speech(voices.path, "far", "Добрый день, коллеги. Сегодня мы обсуждаем план работ и бюджет.", 2, seconds + 30, false);
  const auto near_wav = looped_speech(voices.path, "near", "Да, я согласна, давайте начнём с бюджета и сроков.", 1, seconds + 30, true);
  if (far_wav.empty() || near_wav.empty()) {
    st.SkipWithError("espeak-ng and sox are needed");
    return;
  }
  Player far_player(far_wav, "speaker"), near_player(near_wav, "mic_feed");
  if (!far_player.running() || !near_player.running()) {
    st.SkipWithError("could not play into the rig's speaker and mic_feed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto _ : st) {
    auto state = app::AppState::create();
    const auto threads0 = cpu_by_thread();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto s = asio::co_spawn(testkit::runtime()->make_strand(), capture::start_capture(state, std::nullopt, std::nullopt, std::nullopt, options),
                            asio::use_future).get();
    if (!s.loopback_ok || !s.mic_ok) st.SkipWithError("capture did not start");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Before the stop: the capture's threads end with it.
    print_threads(what, threads0, cpu_by_thread(), double(seconds));
    asio::co_spawn(testkit::runtime()->make_strand(), capture::stop_capture(state), asio::use_future).get();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    st.counters["cpu_percent"] = 100.0 * cpu / wall;
    st.counters["cpu_ms_per_audio_s"] = 1000.0 * cpu / seconds;
    st.counters["drop_reports"] = static_cast<double>(lost->load());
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
  ::unsetenv("TULOR_ASSISTANT_BACKEND_URL");
  ::unsetenv("TULOR_ASSISTANT_APP_SECRET");
  std::filesystem::remove_all(dir);
}
}  // namespace

BENCHMARK(BM_WholeMeeting)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LiveCaptureTwoChannels)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();

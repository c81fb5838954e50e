#pragma once
// A real Linux echo path for the echo canceller's rig test and its live benchmark: a PulseAudio
// server (scripts/lib/pulse-rig.sh) whose speaker is looped back into the microphone with a set
// latency. Both sources are recorded through the application's own audio layer (the same record
// streams, fragments and capture times as the two capture pipelines), and the blocks are replayed
// in their arrival order through the resampler and the canceller, as the two pipelines call them.
// A recording can be saved and loaded, so that the canceller can be compared on the same takes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/echo_canceller.hpp"
#include "audio/resampler.hpp"
#include "audio/signals.hpp"
#include "platform/audio/audio_system.hpp"

namespace tulor::testaudio {

struct RigBlock {
  int channel = 0;  // 0 microphone, 1 system sound
  std::vector<float> samples;
  audio::CaptureTime captured;  // of the first frame, as the audio layer says
};

struct EchoRecording {
  std::vector<RigBlock> blocks;
  double seconds = 0;  // the far end plays 0-10 s, the near end from 11 s
};

inline bool pulse_rig_up() { return std::getenv("PULSE_SERVER") && run({"pactl", "info"}); }

inline std::string first_line_of(std::vector<std::string> args, const std::filesystem::path& out_file) {
  std::vector<std::string> argv = {"sh", "-c", "\"$@\" > '" + out_file.string() + "'", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!run(argv)) return {};
  std::ifstream in(out_file);
  std::string s;
  std::getline(in, s);
  return s;
}

/// Loops the speaker into the microphone with `path_ms` latency, plays a far-end sentence on the
/// speaker and later a near-end one into the microphone, and records both sources meanwhile.
/// `error` says what failed when the recording is empty.
inline EchoRecording record_echo_path(int path_ms, std::string& error) {
  namespace pa = platform::audio;
  EchoRecording out;
  TempDir dir;
  const std::string voice = have_russian_voice(dir.path) ? "ru" : "en";
  auto far = speak(dir.path, "far", voice,
                   "Добрый день. Сегодня мы обсуждаем бюджет на следующий год, сроки запуска "
                   "и найм новых сотрудников.", 40, 170);
  auto near = speak(dir.path, "near", voice + "+f3", "Да, я согласна, давайте начнём с бюджета.", 75, 150);
  if (far.empty() || near.empty()) {
    error = "espeak-ng or sox failed";
    return out;
  }
  {
    std::vector<float> tiled(10 * 16000, 0.0f);
    for (std::size_t i = 0; i < tiled.size(); ++i) tiled[i] = far[i % far.size()];
    far = std::move(tiled);
  }
  auto write_wav = [&](const std::vector<float>& x, const std::string& name, int ch) {
    const auto raw = dir.path / (name + ".f32");
    const auto wav = dir.path / (name + ".wav");
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * 4));
    // 16-bit files: float WAV plays 6 dB quiet on a stereo sink.
    if (!run({"sox", "-t", "raw", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", raw.string(), "-r",
              "48000", "-c", std::to_string(ch), "-b", "16", wav.string()}))
      return std::string();
    return wav.string();
  };
  const auto far_wav = write_wav(far, "far", 2);
  const auto near_wav = write_wav(near, "near", 1);
  if (far_wav.empty() || near_wav.empty()) {
    error = "sox could not write the test sentences";
    return out;
  }

  const auto module = first_line_of({"pactl", "load-module", "module-loopback", "source=speaker.monitor",
                                     "sink=mic_feed", "latency_msec=" + std::to_string(path_ms)},
                                    dir.path / "module");
  if (module.empty()) {
    error = "could not load the echo path";
    return out;
  }
  struct Unload {
    std::string m;
    ~Unload() { run({"pactl", "unload-module", m}); }
  } unload{module};
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the loopback settles its latency

  std::mutex mu;
  std::vector<RigBlock> blocks;
  auto sys = pa::make_pulse_audio_system();
  auto on = [&](int channel) {
    return [&, channel](std::span<const float> b) {
      RigBlock rb{channel, std::vector<float>(b.begin(), b.end()), pa::delivered_block_time().value_or(audio::CaptureTime{})};
      std::lock_guard lock(mu);
      blocks.push_back(std::move(rb));
    };
  };
  auto mic = sys->record({"mic", "", 48000, 1}, on(0), {});
  auto monitor = sys->record({"speaker.monitor", "", 48000, 2}, on(1), {});
  if (!mic || !monitor) {
    error = "record streams failed: " + (mic ? monitor.error() : mic.error());
    return out;
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (!run({"sh", "-c", "paplay -d speaker '" + far_wav + "' & sleep 11; paplay -d mic_feed '" + near_wav +
                            "'; wait; sleep 0.5"}))
    error = "paplay failed";
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  mic->reset();
  monitor->reset();
  std::lock_guard lock(mu);
  out.blocks = std::move(blocks);
  return out;
}

inline bool save_recording(const EchoRecording& r, const std::filesystem::path& p) {
  std::ofstream f(p, std::ios::binary);
  auto put = [&](const auto& v) { f.write(reinterpret_cast<const char*>(&v), sizeof v); };
  put(r.seconds);
  put(static_cast<std::uint64_t>(r.blocks.size()));
  for (const auto& b : r.blocks) {
    put(static_cast<std::int32_t>(b.channel));
    put(static_cast<std::int64_t>(b.captured.time_since_epoch().count()));
    put(static_cast<std::uint64_t>(b.samples.size()));
    f.write(reinterpret_cast<const char*>(b.samples.data()), std::streamsize(b.samples.size() * sizeof(float)));
  }
  return bool(f);
}

inline std::optional<EchoRecording> load_recording(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  auto get = [&](auto& v) { return bool(f.read(reinterpret_cast<char*>(&v), sizeof v)); };
  EchoRecording r;
  std::uint64_t n = 0;
  if (!get(r.seconds) || !get(n) || n > 100'000) return std::nullopt;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::int32_t ch = 0;
    std::int64_t t = 0;
    std::uint64_t len = 0;
    if (!get(ch) || !get(t) || !get(len) || len > 1'000'000) return std::nullopt;
    RigBlock b{ch, std::vector<float>(len), audio::CaptureTime(audio::CaptureTime::duration(t))};
    if (!f.read(reinterpret_cast<char*>(b.samples.data()), std::streamsize(len * sizeof(float)))) return std::nullopt;
    r.blocks.push_back(std::move(b));
  }
  return r;
}

/// The rig's own echo path over a take, found without the canceller, a figure per quarter second of
/// the far-end stretch (0.5-10 s): the microphone is cross-correlated against the system sound by
/// sample count (at 8 kHz, enough for a millisecond), plus the capture-time offset of the two
/// streams' first blocks. A loaded machine makes the loopback jump during a take (a starved sound
/// server's loopback runs dry and comes back later, or drops and repeats sound), and a take with a
/// moving path does not test the canceller on a fixed echo path. Quarter seconds, not seconds: a
/// jump in the last half second, or a glitch of a tenth of a second that a second's correlation
/// rides over, still costs the canceller tens of dB over the judged stretch.
struct RigPath {
  std::vector<double> ms;          // each quarter second's path that has a clear peak, in order
  std::size_t sounding = 0;        // quarter seconds in which the microphone carries sound
  std::size_t unclear = 0;         // of those, the ones without a clear peak (dropped or repeated sound)
  std::size_t unclear_judged = 0;  // of those, the ones in the stretch the canceller is judged on
};
inline constexpr double kRigWindowS = 0.25;
inline constexpr double kJudgedFromS = 5.0, kJudgedToS = 10.0;  // the far-end-only stretch judged

inline RigPath rig_path_ms(const EchoRecording& rec) {
  constexpr int kDecim = 6;  // 48 kHz to 8 kHz
  constexpr double kRate = 48000.0 / kDecim;
  std::vector<float> mic, sys;
  std::vector<double> mic_acc, sys_acc;
  std::optional<audio::CaptureTime> mic_t0, sys_t0;
  for (const auto& b : rec.blocks) {
    if (b.channel == 0) {
      if (!mic_t0) mic_t0 = b.captured;
      mic_acc.insert(mic_acc.end(), b.samples.begin(), b.samples.end());
    } else {
      if (!sys_t0) sys_t0 = b.captured;
      for (std::size_t i = 0; i + 1 < b.samples.size(); i += 2) sys_acc.push_back(0.5 * (b.samples[i] + b.samples[i + 1]));
    }
  }
  auto decimate = [](const std::vector<double>& x, std::vector<float>& y) {
    for (std::size_t i = 0; i + kDecim <= x.size(); i += kDecim) {
      double s = 0;
      for (int k = 0; k < kDecim; ++k) s += x[i + static_cast<std::size_t>(k)];
      y.push_back(static_cast<float>(s / kDecim));
    }
  };
  decimate(mic_acc, mic);
  decimate(sys_acc, sys);
  RigPath out;
  if (!mic_t0 || !sys_t0) return out;
  const double start_ms = std::chrono::duration<double, std::milli>(*mic_t0 - *sys_t0).count();
  // The echo lies within -100..400 ms in sample count whatever the streams' start offset.
  const auto lo = static_cast<std::ptrdiff_t>(-0.1 * kRate), hi = static_cast<std::ptrdiff_t>(0.4 * kRate);
  const auto win = static_cast<std::ptrdiff_t>(kRigWindowS * kRate);
  std::vector<double> sys_sq(sys.size() + 1, 0.0);
  for (std::size_t i = 0; i < sys.size(); ++i) sys_sq[i + 1] = sys_sq[i] + double(sys[i]) * sys[i];
  for (double sec = 0.5; sec + kRigWindowS <= kJudgedToS + 1e-9; sec += kRigWindowS) {
    const auto i0 = static_cast<std::ptrdiff_t>(sec * kRate);
    if (i0 + win > std::ptrdiff_t(mic.size())) break;
    double mic_e = 0;
    for (auto i = i0; i < i0 + win; ++i) mic_e += double(mic[std::size_t(i)]) * mic[std::size_t(i)];
    if (mic_e < 1e-6) continue;
    double best = 0;
    std::ptrdiff_t best_lag = 0;
    for (auto lag = lo; lag <= hi; ++lag) {
      const auto j0 = i0 - lag;
      if (j0 < 0 || j0 + win > std::ptrdiff_t(sys.size())) continue;
      const double sys_e = sys_sq[std::size_t(j0 + win)] - sys_sq[std::size_t(j0)];
      if (sys_e < 1e-6) continue;
      double c = 0;
      for (std::ptrdiff_t k = 0; k < win; ++k) c += double(mic[std::size_t(i0 + k)]) * sys[std::size_t(j0 + k)];
      c /= std::sqrt(mic_e * sys_e);
      if (c > best) best = c, best_lag = lag;
    }
    ++out.sounding;
    if (best >= 0.5) {
      out.ms.push_back(start_ms + double(best_lag) * 1000.0 / kRate);
    } else {
      ++out.unclear;
      if (sec + kRigWindowS > kJudgedFromS) ++out.unclear_judged;
    }
  }
  return out;
}

/// A take's rig path held still: a clear path in at least 70% of the quarter seconds that carry
/// sound and in every one of the judged stretch, all figures within 2 ms of each other. A quarter
/// second that does not match the speaker at all is one in which the starved loopback dropped or
/// repeated sound, and a path that wanders by a few milliseconds is no fixed echo path either (a
/// loopback that rose 1 ms and then glided 2.4 ms down until the judged stretch began, every figure
/// within 2 ms of the first, cost a take 20-30 dB in the second the canceller followed it).
inline constexpr double kRigStillMs = 2.0;
inline bool rig_path_measurable(const RigPath& path) {
  return !path.ms.empty() && double(path.ms.size()) >= 0.7 * double(path.sounding);
}
inline bool rig_path_still(const RigPath& path) {
  if (!rig_path_measurable(path) || path.unclear_judged > 0) return false;
  const auto [lo, hi] = std::minmax_element(path.ms.begin(), path.ms.end());
  return *hi - *lo <= kRigStillMs;
}

/// "first ms (min..max, clear in n of m quarter seconds)" for logs and the benchmark.
inline std::string describe_rig_path(const RigPath& path) {
  if (path.ms.empty()) return "not measurable";
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.0f (%.0f..%.0f, clear in %zu of %zu quarter seconds)%s", path.ms.front(),
                *std::min_element(path.ms.begin(), path.ms.end()), *std::max_element(path.ms.begin(), path.ms.end()),
                path.ms.size(), path.sounding, rig_path_still(path) ? "" : " moved");
  return buf;
}

struct EchoPathFigures {
  double erle = 0;         // dB over the far-end-only stretch
  double near_change = 0;  // dB over the near-end-only stretch
  double worst_second = 0; // the lowest one-second ERLE in the far-end-only stretch
  std::int32_t delay_ms = 0;
};

/// Replays a recording in arrival order, with its capture times, through the canceller with its
/// defaults, and measures the echo reduction on the far-end-only stretch from 5 s (after the
/// estimate and convergence) to 10 s and the change of the near end from 11.5 s to the end.
/// `trace`, when given, gets a line per half second of microphone: the delay in use and the drift.
inline EchoPathFigures replay_echo_path(const EchoRecording& rec, std::string* trace = nullptr) {
  auto aec = audio::build_echo_canceller();
  audio::Resampler mic_rs(48000, 1), sys_rs(48000, 2);
  std::vector<float> mic_in, mic_out;
  std::size_t traced = 0;
  for (const auto& b : rec.blocks) {
    if (b.channel == 1) {
      aec->feed_render(sys_rs.process(b.samples), b.captured);
    } else {
      auto m = mic_rs.process(b.samples);
      mic_in.insert(mic_in.end(), m.begin(), m.end());
      auto y = aec->process_capture(m, b.captured);
      mic_out.insert(mic_out.end(), y.begin(), y.end());
      if (trace && mic_in.size() >= traced + 8000) {
        traced = mic_in.size() - mic_in.size() % 8000;
        char line[96];
        std::snprintf(line, sizeof line, "%5.1f s: delay %d ms, drift %+.0f ppm\n", double(traced) / 16000,
                      aec->delay_ms(), aec->drift() * 1e6);
        *trace += line;
      }
    }
  }
  auto rest = aec->flush_capture();
  mic_out.insert(mic_out.end(), rest.begin(), rest.end());
  auto at = [](double sec) { return static_cast<std::size_t>(sec * 16000); };
  auto erle = [&](double from, double to) {
    return db(energy(mic_in, at(from), at(to)) / energy(mic_out, at(from), at(to)));
  };
  EchoPathFigures r;
  r.erle = erle(5.0, 10.0);
  r.worst_second = 1e9;
  for (double s = 5.0; s < 10.0; s += 1.0) r.worst_second = std::min(r.worst_second, erle(s, s + 1.0));
  if (trace) {
    *trace += "ERLE dB by second 0-10:";
    for (double s = 0.0; s < 10.0; s += 1.0) *trace += " " + std::to_string(int(std::lround(erle(s, s + 1.0))));
    *trace += "\n";
  }
  const double near_to = rec.seconds - 1.0;
  r.near_change = db(energy(mic_out, at(11.5), at(near_to)) / energy(mic_in, at(11.5), at(near_to)));
  r.delay_ms = aec->delay_ms();
  return r;
}

}  // namespace tulor::testaudio

#pragma once
// A real Linux echo path for the echo canceller's rig test and its live benchmark: a PulseAudio
// server (scripts/lib/pulse-rig.sh) whose speaker is looped back into the microphone with a set
// latency. Both sources are recorded through the application's own audio layer (the same record
// streams, fragments and capture times as the two capture pipelines), and the blocks are replayed
// in their arrival order through the resampler and the canceller, as the two pipelines call them.
// A recording can be saved and loaded, so that the canceller can be compared on the same takes.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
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

struct EchoPathFigures {
  double erle = 0;         // dB over the far-end-only stretch
  double near_change = 0;  // dB over the near-end-only stretch
  double worst_second = 0; // the lowest one-second ERLE in the far-end-only stretch
  std::int32_t delay_ms = 0;
};

/// Replays a recording in arrival order, with its capture times, through the canceller with its
/// defaults, and measures the echo reduction on the far-end-only stretch from 5 s (after the
/// estimate and convergence) to 10 s and the change of the near end from 11.5 s to the end.
inline EchoPathFigures replay_echo_path(const EchoRecording& rec) {
  auto aec = audio::build_echo_canceller();
  audio::Resampler mic_rs(48000, 1), sys_rs(48000, 2);
  std::vector<float> mic_in, mic_out;
  for (const auto& b : rec.blocks) {
    if (b.channel == 1) {
      aec->feed_render(sys_rs.process(b.samples), b.captured);
    } else {
      auto m = mic_rs.process(b.samples);
      mic_in.insert(mic_in.end(), m.begin(), m.end());
      auto y = aec->process_capture(m, b.captured);
      mic_out.insert(mic_out.end(), y.begin(), y.end());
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
  const double near_to = rec.seconds - 1.0;
  r.near_change = db(energy(mic_out, at(11.5), at(near_to)) / energy(mic_in, at(11.5), at(near_to)));
  r.delay_ms = aec->delay_ms();
  return r;
}

}  // namespace tulor::testaudio

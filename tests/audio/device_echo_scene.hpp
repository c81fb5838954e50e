#pragma once
// Echo scenes at the capture devices' format, driven through the application's own chain: a 48 kHz
// stereo microphone and the system sound (48 kHz, mixed to mono by its capture) in 10 ms blocks with
// capture times, handed on four blocks at a time, each stream through its resampler and the shared
// canceller, as the two capture pipelines do. Shared by the canceller's floor test and
// bench/echo_table_bench.
//
// The voices are synthetic and deterministic (fixed seeds, no external tools): syllables of a pulse
// train through three formant resonators with noise-burst consonants, in phrases with pauses, so the
// echo path sees speech's envelope and spectrum without depending on a speech synthesiser.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "audio/chain.hpp"
#include "audio/echo_canceller.hpp"

namespace tulor::testaudio {

inline constexpr double kDevRate = 48000;
inline constexpr std::size_t kDevBlock = 480;  // 10 ms at 48 kHz
inline constexpr std::size_t kOutRate = 16000;

/// A second-order section (audio EQ cookbook forms).
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double z1 = 0, z2 = 0;
  enum class Kind { LowPass, HighPass, BandPass };
  static Biquad make(Kind kind, double f, double q, double rate = kDevRate) {
    const double w = 2 * std::numbers::pi * f / rate, c = std::cos(w), alpha = std::sin(w) / (2 * q);
    Biquad s;
    double b0 = 0, b1 = 0, b2 = 0;
    switch (kind) {
      case Kind::LowPass: b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2; break;
      case Kind::HighPass: b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2; break;
      case Kind::BandPass: b0 = alpha, b1 = 0, b2 = -alpha; break;
    }
    const double a0 = 1 + alpha;
    s.b0 = b0 / a0, s.b1 = b1 / a0, s.b2 = b2 / a0, s.a1 = -2 * c / a0, s.a2 = (1 - alpha) / a0;
    return s;
  }
  double operator()(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

/// Speech-like sound at 48 kHz: `f0` the voice's mean pitch, `seed` picks its syllables and pauses.
inline std::vector<float> synth_voice(std::size_t n, double f0, std::uint32_t seed) {
  static constexpr std::array<std::array<double, 3>, 7> kVowels = {{
      {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480},
      {570, 840, 2410}, {440, 1020, 2240}, {660, 1720, 2410},
  }};
  std::mt19937 rng(seed);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<float> out(n, 0.0f);
  std::size_t t = static_cast<std::size_t>(uni(0.05, 0.2) * kDevRate);
  while (t < n) {
    const int syllables = 3 + static_cast<int>(rng() % 6);
    for (int s = 0; s < syllables && t < n; ++s) {
      const auto& v = kVowels[rng() % kVowels.size()];
      std::array<Biquad, 3> formants;
      for (int k = 0; k < 3; ++k)
        formants[k] = Biquad::make(Biquad::Kind::BandPass, v[k] * uni(0.9, 1.1), v[k] / (60.0 + 30.0 * k));
      const double gains[3] = {1.0, 0.6, 0.3};
      Biquad glottis = Biquad::make(Biquad::Kind::LowPass, 800, 0.7);
      // A consonant: a short noise burst, high in the spectrum.
      if (rng() % 3 != 0) {
        Biquad hiss = Biquad::make(Biquad::Kind::BandPass, uni(2500, 6000), 2.0);
        const auto len = static_cast<std::size_t>(uni(0.03, 0.07) * kDevRate);
        const double g = uni(0.1, 0.3);
        for (std::size_t i = 0; i < len && t < n; ++i, ++t) {
          const double env = std::sin(std::numbers::pi * double(i) / double(len));
          out[t] += static_cast<float>(g * env * hiss(gauss(rng)));
        }
      }
      const auto len = static_cast<std::size_t>(uni(0.09, 0.24) * kDevRate);
      const double pitch0 = f0 * uni(0.85, 1.2), slope = uni(-0.25, 0.1), loud = uni(0.5, 1.0);
      double phase = 0;
      for (std::size_t i = 0; i < len && t < n; ++i, ++t) {
        const double x = double(i) / double(len);
        phase += pitch0 * (1 + slope * x) / kDevRate;
        double e = 0;
        if (phase >= 1) phase -= 1, e = 1.0;
        const double src = glottis(e) + 0.02 * gauss(rng);
        double y = 0;
        for (int k = 0; k < 3; ++k) y += gains[k] * formants[k](src);
        const double env = std::min({1.0, x * 8, (1 - x) * 5});
        out[t] += static_cast<float>(loud * env * y);
      }
      t += static_cast<std::size_t>(uni(0.02, 0.08) * kDevRate);
    }
    t += static_cast<std::size_t>(uni(0.2, 0.6) * kDevRate);
  }
  // The far end's codec and the loudspeaker band: nothing above 10 kHz.
  Biquad lp1 = Biquad::make(Biquad::Kind::LowPass, 10000, 0.54), lp2 = Biquad::make(Biquad::Kind::LowPass, 10000, 1.31);
  // Speech's level: -20 dBFS while it sounds.
  double sum = 0;
  std::size_t active = 0;
  for (auto& x : out) {
    x = static_cast<float>(lp2(lp1(x)));
    if (std::fabs(x) > 1e-4) sum += double(x) * x, ++active;
  }
  if (active > 0) {
    const double gain = 0.1 / std::sqrt(sum / double(active));
    for (auto& x : out) x = static_cast<float>(std::clamp(x * gain, -0.99, 0.99));
  }
  return out;
}

/// What happens in a scene, by second.
enum class SceneLayout {
  Talk,  // far end alone 0-14 s, near end alone 14-20, double talk 20-26, far end alone 26-40
  Jump,  // far end alone 0-60 s; the echo path changes at 30 s
};

struct SceneSetup {
  int delay_ms = 120;
  double ppm = 0;  // the microphone's clock against the system sound's
  SceneLayout layout = SceneLayout::Talk;
  int jump_to_ms = 0;  // Jump: the path's delay from 30 s on
  std::uint32_t seed = 1;
  double seconds() const { return layout == SceneLayout::Talk ? 40 : 60; }
};

inline constexpr double kJumpAt = 30.0;

/// Voices to use instead of the synthetic ones (48 kHz mono; repeated to fill the scene), such as
/// espeak-ng speech made by `speech_voices`.
struct SceneVoices {
  std::vector<float> far, near;
  bool ok() const { return !far.empty() && !near.empty(); }
};

/// Both devices' sound at 48 kHz: what the system plays (`far`) and what the microphone hears
/// (`mic`: the far end through a delayed, band-limited path of reflections, the near end, noise),
/// and the near end alone (`near`) for measuring what the canceller leaves of it.
struct DeviceScene {
  SceneSetup setup;
  std::vector<float> far, mic, near;

  explicit DeviceScene(SceneSetup s, const SceneVoices* voices = nullptr) : setup(s) {
    const auto n = static_cast<std::size_t>(setup.seconds() * kDevRate);
    const auto sec = static_cast<std::size_t>(kDevRate);
    auto voice = [&](const std::vector<float>* given, double f0, std::uint32_t seed) {
      if (!given || given->empty()) return synth_voice(n, f0, seed);
      std::vector<float> v(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = (*given)[i % given->size()];
      return v;
    };
    const bool real = voices && voices->ok();
    const auto far_voice = voice(real ? &voices->far : nullptr, 115, setup.seed * 7 + 1);
    const auto near_voice = voice(real ? &voices->near : nullptr, 210, setup.seed * 7 + 2);
    far.assign(n, 0.0f);
    near.assign(n, 0.0f);
    if (setup.layout == SceneLayout::Talk) {
      for (std::size_t i = 0; i < n; ++i) {
        if (i < 14 * sec || i >= 20 * sec) far[i] = far_voice[i];
        if (i >= 14 * sec && i < 26 * sec) near[i] = 0.6f * near_voice[i];
      }
    } else {
      far = far_voice;
    }
    // The room: a few reflections on the system sound's own clock...
    const std::pair<double, float> taps[] = {{0.0, 0.5f}, {3.0, 0.2f}, {7.0, -0.1f}, {15.0, 0.05f}};
    std::vector<float> room(n, 0.0f);
    for (auto [ms, g] : taps) {
      const auto lag = static_cast<std::size_t>(ms * kDevRate / 1000);
      for (std::size_t i = lag; i < n; ++i) room[i] += g * far[i - lag];
    }
    // ...then heard by the microphone, whose sample i is the room's at i * (1 + ppm) - delay.
    mic.assign(n, 0.0f);
    const double rate = 1.0 + setup.ppm * 1e-6;
    for (std::size_t i = 0; i < n; ++i) {
      const int d_ms = setup.layout == SceneLayout::Jump && double(i) >= kJumpAt * kDevRate ? setup.jump_to_ms : setup.delay_ms;
      const double t = double(i) * rate - d_ms * kDevRate / 1000;
      mic[i] = setup.ppm == 0 ? (t >= 0 ? room[static_cast<std::size_t>(t)] : 0.0f) : frac_read(room, t);
    }
    Biquad hp = Biquad::make(Biquad::Kind::HighPass, 120, 0.71), lp = Biquad::make(Biquad::Kind::LowPass, 3800, 0.71);
    std::mt19937 rng(setup.seed * 7 + 3);
    std::normal_distribution<float> noise(0.0f, 0.0005f);
    for (std::size_t i = 0; i < n; ++i) mic[i] = static_cast<float>(lp(hp(mic[i]))) + near[i] + noise(rng);
  }

  /// When the sample `i` of each device was captured: the system sound's clock is the reference.
  static audio::CaptureTime far_time(audio::CaptureTime t0, std::size_t i) {
    return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(double(i) * 1e9 / kDevRate));
  }
  audio::CaptureTime mic_time(audio::CaptureTime t0, std::size_t i) const {
    return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(double(i) * (1.0 + setup.ppm * 1e-6) * 1e9 / kDevRate));
  }

 private:
  // x(t) for a fractional position: windowed sinc, 32 taps.
  static float frac_read(const std::vector<float>& x, double t) {
    const auto base = static_cast<long>(std::floor(t));
    const double frac = t - double(base);
    double acc = 0;
    for (long k = -15; k <= 16; ++k) {
      const long i = base + k;
      if (i < 0 || i >= static_cast<long>(x.size())) continue;
      const double u = double(k) - frac;
      const double sinc = std::abs(u) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
      acc += x[static_cast<std::size_t>(i)] * sinc * (0.5 + 0.5 * std::cos(std::numbers::pi * u / 17.0));
    }
    return static_cast<float>(acc);
  }
};

/// A scene's run through the chain, at 16 kHz: the microphone after its resampler (`in`), the
/// canceller's output in its place (`out`, sample for sample), and the near end alone through the
/// same resampler (`near`); the delay in use at the end of every second; the chain's CPU time.
struct ChainRun {
  std::vector<float> in, out, near;
  std::vector<std::int32_t> delay_by_second;
  // When (s) the delay in use (ms) or the clocks' drift (ppm) changed.
  struct Change {
    double at_s;
    std::int32_t delay_ms;
    double drift_ppm;
  };
  std::vector<Change> changes;
  double cpu_seconds = 0;            // both chains: resamplers, canceller, estimator
  double resampler_cpu_seconds = 0;  // the same two resamplers alone
};

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

/// How late each of `blocks` 10 ms blocks is stamped: up to 1.5 ms of jitter either way, and every
/// one to three seconds a burst of 3-10 blocks stamped with the time the last of them was captured,
/// as a starved sound server hands them on (the first of a burst up to 90 ms late).
inline std::vector<std::chrono::microseconds> stamp_errors(std::size_t blocks, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto uniform = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  std::vector<std::chrono::microseconds> e(blocks);
  for (auto& x : e) x = std::chrono::microseconds(uniform(-1500, 1500));
  for (std::size_t b = std::size_t(uniform(100, 300)); b < blocks; b += std::size_t(uniform(100, 300))) {
    const int len = uniform(3, 10);
    for (int j = 0; j < len && b + std::size_t(j) < blocks; ++j) e[b + std::size_t(j)] += std::chrono::milliseconds(10 * (len - 1 - j));
  }
  return e;
}

/// Drives a scene through a canceller and the two channels' chains: groups of four 10 ms blocks,
/// the microphone's group first, the system sound's `sys_late_groups` groups later, capture times
/// stamped with `stamp_errors`.
inline ChainRun drive_chain(const DeviceScene& sc, std::shared_ptr<audio::EchoCanceller> aec, int sys_late_groups = 0) {
  using namespace audio;
  AudioChain mic_chain(ChainConfig{.rate = 48000, .channels = 2, .aec = aec, .role = EchoRole::Near});
  AudioChain sys_chain(ChainConfig{.rate = 48000, .channels = 1, .aec = aec, .role = EchoRole::Far});
  Resampler in_rs(48000, 2), near_rs(48000, 1);
  ChainRun run;
  const std::size_t blocks = sc.mic.size() / kDevBlock;
  run.out.reserve(blocks * kDevBlock / 3 + kAecFrame);
  const auto t0 = CaptureTime{} + std::chrono::hours(2);
  std::vector<float> stereo(2 * kDevBlock);
  const auto mic_err = stamp_errors(blocks, sc.setup.seed * 7 + 4), sys_err = stamp_errors(blocks, sc.setup.seed * 7 + 5);
  const int late = std::max(0, sys_late_groups);
  const std::size_t groups = (blocks + 3) / 4;
  for (std::size_t g = 0; g < groups + std::size_t(late); ++g) {
    for (std::size_t b = g * 4; g < groups && b < std::min(blocks, g * 4 + 4); ++b) {
      const std::size_t i = b * kDevBlock;
      for (std::size_t k = 0; k < kDevBlock; ++k) stereo[2 * k] = stereo[2 * k + 1] = sc.mic[i + k];
      // The same resamplers as the two chains' (a stereo and a mono one): their cost is known apart.
      const double r0 = thread_cpu_seconds();
      auto r = in_rs.process(stereo);
      run.in.insert(run.in.end(), r.begin(), r.end());
      r = near_rs.process(std::span(sc.near).subspan(i, kDevBlock));
      run.near.insert(run.near.end(), r.begin(), r.end());
      run.resampler_cpu_seconds += thread_cpu_seconds() - r0;
      const double c0 = thread_cpu_seconds();
      auto y = mic_chain.convert(stereo, sc.mic_time(t0, i) + mic_err[b]);
      run.out.insert(run.out.end(), y.begin(), y.end());
      run.cpu_seconds += thread_cpu_seconds() - c0;
      if ((b + 1) % 100 == 0) run.delay_by_second.push_back(aec->delay_ms());
      const ChainRun::Change now{double(b + 1) / 100, aec->delay_ms(), std::round(aec->drift() * 1e6)};
      if (run.changes.empty() || run.changes.back().delay_ms != now.delay_ms || run.changes.back().drift_ppm != now.drift_ppm)
        run.changes.push_back(now);
    }
    if (g < std::size_t(late)) continue;
    const std::size_t sg = g - std::size_t(late);
    for (std::size_t b = sg * 4; b < std::min(blocks, sg * 4 + 4); ++b) {
      const std::size_t i = b * kDevBlock;
      const double c0 = thread_cpu_seconds();
      sys_chain.convert(std::span(sc.far).subspan(i, kDevBlock), DeviceScene::far_time(t0, i) + sys_err[b]);
      run.cpu_seconds += thread_cpu_seconds() - c0;
    }
  }
  auto rest = aec->flush_capture();
  run.out.insert(run.out.end(), rest.begin(), rest.end());
  run.out.resize(run.in.size(), 0.0f);
  return run;
}

/// The figures of a run. ERLE counts only seconds where the echo stands clearly above the noise.
struct ChainFigures {
  double early = 0;     // ERLE 0-2 s
  double settling = 0;  // ERLE 2-10 s
  double steady = 0;    // ERLE from 5 s where the far end is alone (the lower of the two stretches)
  double near_change = 0;  // near end alone, 14.5-20 s, output against the near end: Talk only
  double double_talk = 0;  // 20.5-26 s, likewise
  int delay_changes = 0;   // of the delay in use, counted by second after 5 s
  double reconverge_s = -1;  // Jump: from the jump until every later second cancels >= 30 dB; -1: never
  double cpu_pct = 0;      // both chains' CPU time per second of audio, in % of one core
  double aec_cpu_pct = 0;  // of that, the canceller and the estimator (the resamplers' share taken off)
};

inline double chain_erle(const ChainRun& r, double from, double to) {
  const auto a = static_cast<std::size_t>(from * kOutRate), b = std::min(r.in.size(), static_cast<std::size_t>(to * kOutRate));
  double ein = 0, eout = 0;
  // 100 ms pieces: pauses of the far end (the microphone at its noise floor) are left out.
  for (std::size_t p = a; p + kOutRate / 10 <= b; p += kOutRate / 10) {
    double pin = 0, pout = 0;
    for (std::size_t i = p; i < p + kOutRate / 10; ++i) pin += double(r.in[i]) * r.in[i], pout += double(r.out[i]) * r.out[i];
    if (pin / double(kOutRate / 10) < 1e-5) continue;  // below -50 dBFS: no echo to speak of
    ein += pin, eout += pout;
  }
  if (ein == 0) return std::numeric_limits<double>::quiet_NaN();  // nothing to measure: compares false
  return 10.0 * std::log10(ein / std::max(eout, 1e-30));
}

inline ChainFigures chain_figures(const DeviceScene& sc, const ChainRun& r) {
  ChainFigures f;
  f.early = chain_erle(r, 0, 2);
  f.settling = chain_erle(r, 2, 10);
  auto level_vs_near = [&](double from, double to) {
    double eo = 0, en = 0;
    for (auto i = static_cast<std::size_t>(from * kOutRate); i < static_cast<std::size_t>(to * kOutRate) && i < r.in.size(); ++i)
      eo += double(r.out[i]) * r.out[i], en += double(r.near[i]) * r.near[i];
    return 10.0 * std::log10(std::max(eo, 1e-30) / std::max(en, 1e-30));
  };
  if (sc.setup.layout == SceneLayout::Talk) {
    // The last half second is left out: what the canceller still held at the end goes out uncleaned.
    f.steady = std::min(chain_erle(r, 5, 14), chain_erle(r, 30, 39.5));
    f.near_change = level_vs_near(14.5, 20);
    f.double_talk = level_vs_near(20.5, 26);
  } else {
    f.steady = std::min(chain_erle(r, 5, kJumpAt), chain_erle(r, kJumpAt + 10, sc.setup.seconds() - 0.5));
    // Half seconds from the jump to the end (the last half second left out as above): the time
    // from the jump to the end of the last one that cancels less than 30 dB.
    const double last = sc.setup.seconds() - 1.0;
    f.reconverge_s = 0;
    for (double t = last; t >= kJumpAt; t -= 0.5)
      if (chain_erle(r, t, t + 0.5) < 30.0) {
        f.reconverge_s = t >= last ? -1 : t + 0.5 - kJumpAt;
        break;
      }
  }
  for (std::size_t s = 5; s < r.delay_by_second.size(); ++s) f.delay_changes += r.delay_by_second[s] != r.delay_by_second[s - 1];
  f.cpu_pct = 100.0 * r.cpu_seconds / sc.setup.seconds();
  f.aec_cpu_pct = 100.0 * std::max(0.0, r.cpu_seconds - r.resampler_cpu_seconds) / sc.setup.seconds();
  return f;
}

}  // namespace tulor::testaudio

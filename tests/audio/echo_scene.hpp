#pragma once
// A deterministic echo scene for the canceller's tests and its benchmark: a far end heard by the
// microphone through a delayed, band-limited path of a few reflections, optionally through a clock
// that runs `ppm` faster or slower than the far end's, plus near-end speech and a little noise.
// Layout (40 s): far end alone 0-14 s, near end alone 14-20 s, double talk 20-26 s, far end alone
// 26-40 s. Speech is made by espeak-ng (deterministic for one text and voice).
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <span>
#include <vector>

#include "signals.hpp"

namespace tulor::testaudio {

struct EchoScene {
  static constexpr std::size_t kSec = 16000;
  static constexpr std::size_t kSeconds = 40;
  std::vector<float> far, mic, near;
  double ppm = 0;
  bool ok = false;

  /// When (steady clock) the far end's and the microphone's sample i were captured: the far end's
  /// clock is the reference, the microphone's runs `ppm` off.
  template <class TimePoint>
  static TimePoint far_time(TimePoint t0, std::size_t i) {
    return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(double(i) * 1e9 / kSec));
  }
  template <class TimePoint>
  TimePoint mic_time(TimePoint t0, std::size_t i) const {
    return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(double(i) * (1.0 + ppm * 1e-6) * 1e9 / kSec));
  }

  /// The two voices, made once per directory.
  struct Voices {
    std::vector<float> far, near;
    bool ok() const { return !far.empty() && !near.empty(); }
  };
  static Voices voices(const std::filesystem::path& dir) {
    const std::string voice = have_russian_voice(dir) ? "ru" : "en";
    Voices v;
    v.far = speak(dir, "far", voice,
                  "Добрый день, коллеги. Сегодня мы обсудим план работ на следующий квартал, бюджет и "
                  "сроки запуска нового продукта. Прошу всех высказаться по очереди, начнём с отдела продаж.",
                  40, 170);
    v.near = speak(dir, "near", voice + "+f3",
                   "Спасибо, я согласна с планом, но предлагаю перенести запуск на две недели, чтобы "
                   "спокойно закончить тестирование.",
                   75, 150);
    return v;
  }

  /// `far(t)` for a fractional sample position: windowed sinc, 32 taps.
  static float at(const std::vector<float>& x, double t) {
    const auto base = static_cast<long>(std::floor(t));
    const double frac = t - static_cast<double>(base);
    double acc = 0;
    for (long k = -15; k <= 16; ++k) {
      const long i = base + k;
      if (i < 0 || i >= static_cast<long>(x.size())) continue;
      const double u = static_cast<double>(k) - frac;
      const double sinc = std::abs(u) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
      const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * u / 17.0);
      acc += x[static_cast<std::size_t>(i)] * sinc * w;
    }
    return static_cast<float>(acc);
  }

  static EchoScene make(const std::filesystem::path& dir, const Voices& v, int path_delay_ms, double ppm = 0) {
    EchoScene sc;
    sc.ppm = ppm;
    if (!v.ok()) return sc;
    const std::size_t total = kSeconds * kSec;
    sc.far.assign(total, 0.0f);
    sc.near.assign(total, 0.0f);
    auto tile = [](std::vector<float>& dst, const std::vector<float>& src, std::size_t from, std::size_t to) {
      for (std::size_t i = from, k = 0; i < to; ++i, k = (k + 1) % src.size()) dst[i] = src[k];
    };
    tile(sc.far, v.far, 0, 14 * kSec);
    tile(sc.far, v.far, 20 * kSec, 40 * kSec);
    tile(sc.near, v.near, 14 * kSec, 26 * kSec);

    // The microphone's sample i is heard at far-end time i * (1 + ppm) - delay.
    const double d = path_delay_ms * 16.0;
    const double rate = 1.0 + ppm * 1e-6;
    const std::pair<double, float> taps[] = {{0, 0.5f}, {48, 0.2f}, {112, -0.1f}, {240, 0.05f}};
    std::vector<float> echo(total, 0.0f);
    for (std::size_t i = 0; i < total; ++i) {
      const double t = static_cast<double>(i) * rate - d;
      float e = 0;
      for (auto [lag, g] : taps)
        if (t - lag >= -16) e += g * (ppm == 0 ? (t - lag >= 0 ? sc.far[static_cast<std::size_t>(t - lag)] : 0.0f)
                                               : at(sc.far, t - lag));
      echo[i] = e;
    }
    echo = sox_effects(dir, echo, "echo", {"highpass", "120", "lowpass", "3800"});
    if (echo.empty()) return sc;
    auto noise = white_noise(total, 0.0005f);
    sc.mic.resize(total);
    for (std::size_t i = 0; i < total; ++i) sc.mic[i] = echo[i] + sc.near[i] + noise[i];
    sc.ok = true;
    return sc;
  }
};

/// What one run of a scene gives.
struct EchoFigures {
  double erle_first = 0;   // far end alone, 8-14 s (after warm-up)
  double erle_last = 0;    // far end alone, 30-40 s (after double talk)
  double near_change = 0;  // near end alone, 14.5-20 s, output against the near-end speech
  double double_talk = 0;  // double talk, 20.5-26 s, output against the near-end speech
  std::size_t output_lag = 0;
  double erle() const { return std::min(erle_first, erle_last); }
};

/// Figures of an output stream against its scene. The output may lag the input by whole 10 ms
/// frames (a delay line in front of the canceller); the lag is found on the near-end stretch.
inline EchoFigures measure_scene(const EchoScene& sc, const std::vector<float>& out) {
  constexpr std::size_t s = EchoScene::kSec;
  auto corr_at = [&](std::size_t lag) {
    double c = 0;
    for (std::size_t i = 15 * s; i < 19 * s && i + lag < out.size(); ++i) c += double(out[i + lag]) * sc.near[i];
    return c;
  };
  std::size_t best = 0;
  double best_c = -1e300;
  for (std::size_t lag = 0; lag <= 500 * 16; lag += 160)
    if (const double c = corr_at(lag); c > best_c) best_c = c, best = lag;
  std::vector<float> y(sc.mic.size(), 0.0f);
  for (std::size_t i = 0; i + best < out.size() && i < y.size(); ++i) y[i] = out[i + best];
  EchoFigures f;
  f.output_lag = best;
  f.erle_first = db(energy(sc.mic, 8 * s, 14 * s) / energy(y, 8 * s, 14 * s));
  f.erle_last = db(energy(sc.mic, 30 * s, 40 * s - s / 2) / energy(y, 30 * s, 40 * s - s / 2));
  f.near_change = db(energy(y, 14 * s + s / 2, 20 * s) / energy(sc.near, 14 * s + s / 2, 20 * s));
  f.double_talk = db(energy(y, 20 * s + s / 2, 26 * s) / energy(sc.near, 20 * s + s / 2, 26 * s));
  return f;
}

}  // namespace tulor::testaudio

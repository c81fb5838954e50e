#include "audio/echo_canceller.hpp"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/log_texts.hpp"

namespace tulor::audio {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::audio::aec";
constexpr std::int32_t kMaxDelayMs = 500;

std::string code_text(const char* call, int rc) {
  return std::string(call) + " returned " + std::to_string(rc);
}

class WebrtcAecEngine final : public AecEngine {
 public:
  explicit WebrtcAecEngine(const WebrtcAecTuning& t)
      : tuning_(t), config_(kAecSampleRate, 1) {}

  Result<void, std::string> init() {
    webrtc::Config cfg;
    cfg.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(tuning_.extended_filter));
    cfg.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(tuning_.delay_agnostic));
    // The library's own gain control stays off: levelling is ours and runs later.
    cfg.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    apm_.reset(webrtc::AudioProcessing::Create(cfg));
    if (!apm_) return unexpected(std::string("AudioProcessing::Create failed"));
    if (int rc = apm_->high_pass_filter()->Enable(true); rc != 0)
      return unexpected(code_text("high_pass_filter()->Enable", rc));
    if (int rc = apm_->echo_cancellation()->enable_drift_compensation(false); rc != 0)
      return unexpected(code_text("enable_drift_compensation", rc));
    if (int rc = apm_->echo_cancellation()->Enable(true); rc != 0)
      return unexpected(code_text("echo_cancellation()->Enable", rc));

    // 12 dB suppression is the library's "moderate" level.
    webrtc::AudioProcessing* ns_host = apm_.get();
    if (tuning_.separate_noise_suppressor) {
      webrtc::Config ns_cfg;
      ns_cfg.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
      ns_.reset(webrtc::AudioProcessing::Create(ns_cfg));
      if (!ns_) return unexpected(std::string("AudioProcessing::Create (noise suppressor) failed"));
      ns_host = ns_.get();
    }
    if (int rc = ns_host->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate); rc != 0)
      return unexpected(code_text("noise_suppression()->set_level", rc));
    if (int rc = ns_host->noise_suppression()->Enable(true); rc != 0)
      return unexpected(code_text("noise_suppression()->Enable", rc));
    return {};
  }

  Result<void, std::string> render_frame(std::span<const float, kAecFrame> frame) override {
    const float* src[1] = {frame.data()};
    float* dst[1] = {scratch_.data()};
    if (int rc = apm_->ProcessReverseStream(src, config_, config_, dst); rc != 0)
      return unexpected(code_text("ProcessReverseStream", rc));
    return {};
  }

  Result<void, std::string> restart() override {
    if (int rc = apm_->Initialize(); rc != 0) return unexpected(code_text("Initialize", rc));
    return {};
  }

  Result<bool, std::string> capture_frame(std::span<const float, kAecFrame> frame,
                                          std::span<float, kAecFrame> out) override {
    const float* in = frame.data();
    // Must precede every capture frame: without it the library fails the frame and leaves the
    // output unwritten. A value out of its range is clamped with a warning code, not an error.
    if (int rc = apm_->set_stream_delay_ms(tuning_.reported_delay_ms);
        rc != 0 && rc != webrtc::AudioProcessing::kBadStreamParameterWarning)
      return unexpected(code_text("set_stream_delay_ms", rc));
    const float* src[1] = {in};
    float* dst[1] = {out.data()};
    if (int rc = apm_->ProcessStream(src, config_, config_, dst); rc != 0)
      return unexpected(code_text("ProcessStream", rc));
    if (ns_) {
      const float* nsrc[1] = {out.data()};
      if (int rc = ns_->ProcessStream(nsrc, config_, config_, dst); rc != 0)
        return unexpected(code_text("ProcessStream (noise suppressor)", rc));
    }
    return true;
  }

 private:
  WebrtcAecTuning tuning_;
  webrtc::StreamConfig config_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  std::unique_ptr<webrtc::AudioProcessing> ns_;
  std::array<float, kAecFrame> scratch_{};
};

}  // namespace


// ---- settings --------------------------------------------------------------------------------------

std::optional<std::int32_t> AecSettings::parse_delay_ms(std::optional<std::string> value) {
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  std::string_view s = text::trim(*value);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > static_cast<std::int64_t>(INT32_MAX) + 1) return std::nullopt;  // overflow
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, kMaxDelayMs));
}

Result<std::unique_ptr<AecEngine>, std::string> make_webrtc_aec_engine(const WebrtcAecTuning& tuning) {
  auto engine = std::make_unique<WebrtcAecEngine>(tuning);
  if (auto r = engine->init(); !r) return unexpected(r.error());
  return std::unique_ptr<AecEngine>(std::move(engine));
}

// ---- delay estimation --------------------------------------------------------------------------------

namespace {
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// Mean square of a hop as log10, floored at -90 dBFS so that digital silence is one flat level.
float hop_level(double sum_sq) { return static_cast<float>(std::log10(sum_sq / EchoDelayEstimator::kHop + 1e-9)); }
}  // namespace

void EchoDelayEstimator::add(Env& e, std::int64_t pos, std::span<const float> samples) {
  if (e.next_pos < 0 || pos != e.next_pos) {
    // A new stretch: its first partial hop is left out.
    e.acc = 0;
    e.first_hop = floor_div(pos + kHop - 1, kHop);
    e.next_pos = pos;
  }
  for (float x : samples) {
    e.acc += double(x) * x;
    ++e.next_pos;
    if (e.next_pos % kHop == 0) {
      const std::int64_t hop = floor_div(e.next_pos, kHop) - 1;
      if (hop >= e.first_hop) e.ring[static_cast<std::size_t>(((hop % std::int64_t(kRing)) + kRing) % kRing)] = hop_level(e.acc);
      e.acc = 0;
    }
  }
}

std::optional<EchoDelayEstimator::Estimate> EchoDelayEstimator::estimate() const {
  if (near_.next_pos < 0 || far_.next_pos < 0) return std::nullopt;
  auto level = [](const Env& e, std::int64_t hop) {
    return e.ring[static_cast<std::size_t>(((hop % std::int64_t(kRing)) + kRing) % kRing)];
  };
  const std::int64_t far_end = floor_div(far_.next_pos, kHop);
  // The window ends where every lag has its far-end hops (the system sound may arrive late).
  const std::int64_t near_end = std::min(floor_div(near_.next_pos, kHop), far_end + kMinLagHops);
  // Hops k in [start, near_end) of the near end against k - lag of the far end; the first
  // difference of the log level (onsets and decays) gives narrow correlation peaks.
  const std::int64_t start = std::max(near_.first_hop + 1, near_end - kWindowHops);
  const std::int64_t n = near_end - start;
  if (n < kMinWindowHops) return std::nullopt;
  std::vector<double> dn(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k)
    dn[k] = double(level(near_, start + k)) - double(level(near_, start + k - 1));

  const std::int64_t far_lo = std::max(far_.first_hop + 1, far_end - std::int64_t(kRing) + 1);
  std::vector<double> scores(static_cast<std::size_t>(kMaxLagHops - kMinLagHops + 1), -2.0);
  std::vector<double> df(static_cast<std::size_t>(n));
  double best = -2.0;
  std::int64_t best_lag = 0;
  for (std::int64_t lag = kMinLagHops; lag <= kMaxLagHops; ++lag) {
    // The system sound may have started later than the microphone: each lag uses the part of the
    // window that its far-end hops cover, so a late start does not rule out the longer lags.
    if (near_end - lag > far_end) continue;
    const std::int64_t k0 = std::max<std::int64_t>(0, far_lo + lag - start);
    const std::int64_t m = n - k0;
    if (m < kMinWindowHops) continue;
    std::int64_t active = 0;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (std::int64_t k = k0; k < n; ++k) {
      const std::int64_t h = start + k - lag;
      const float lv = level(far_, h);
      active += lv > -6.0f;  // louder than -60 dBFS
      const double y = double(lv) - double(level(far_, h - 1));
      const double x = dn[k];
      sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
    }
    if (active < kMinActiveHops || active * 10 < m) continue;  // the far end was nearly silent: nothing to find
    const double vx = sxx - sx * sx / double(m), vy = syy - sy * sy / double(m);
    if (vx <= 1e-12 || vy <= 1e-12) continue;
    const double r = (sxy - sx * sy / double(m)) / std::sqrt(vx * vy);
    scores[static_cast<std::size_t>(lag - kMinLagHops)] = r;
    if (r > best) best = r, best_lag = lag;
  }
  // A short window correlates by chance more: its peak must stand higher (three standard errors).
  const std::int64_t used = n - std::max<std::int64_t>(0, far_lo + best_lag - start);
  if (best < std::max(kMinScore, 3.0 / std::sqrt(double(std::max<std::int64_t>(used, 1))))) return std::nullopt;
  // The next best peak away from this one must be clearly lower, or the lag is ambiguous.
  double second = -2.0;
  for (std::int64_t lag = kMinLagHops; lag <= kMaxLagHops; ++lag)
    if (std::abs(lag - best_lag) > 4) second = std::max(second, scores[static_cast<std::size_t>(lag - kMinLagHops)]);
  if (second > best * 0.8) return std::nullopt;
  // Parabolic interpolation between the neighbouring lags.
  double frac = 0;
  if (best_lag > kMinLagHops && best_lag < kMaxLagHops) {
    const double a = scores[static_cast<std::size_t>(best_lag - 1 - kMinLagHops)];
    const double c = scores[static_cast<std::size_t>(best_lag + 1 - kMinLagHops)];
    const double denom = a - 2 * best + c;
    if (a > -2 && c > -2 && denom < 0) frac = std::clamp(0.5 * (a - c) / denom, -0.5, 0.5);
  }
  Estimate e;
  e.delay_ms = (double(best_lag) + frac) * double(kHop) * 1000.0 / kAecSampleRate;
  e.score = best;
  e.second = std::max(second, 0.0);
  return e;
}

std::optional<DelayRefinement> refine_echo_delay(std::span<const float> near, std::span<const float> far,
                                                 std::int64_t min_lag, std::int64_t max_lag) {
  const std::size_t w = near.size();
  if (w < 64 || max_lag < min_lag) return std::nullopt;
  const auto lags = static_cast<std::size_t>(max_lag - min_lag);
  if (far.size() != w + lags) return std::nullopt;
  // Pre-emphasis: speech's energy sits low, which spreads the correlation peak over many lags.
  auto emphasise = [](std::span<const float> in) {
    std::vector<float> out(in.size());
    out[0] = 0.0f;
    for (std::size_t i = 1; i < in.size(); ++i) out[i] = in[i] - 0.95f * in[i - 1];
    return out;
  };
  double far_level = 0;
  for (float v : far) far_level += double(v) * v;
  if (far_level / double(far.size()) < 1e-6) return std::nullopt;  // quieter than -60 dBFS
  const auto x = emphasise(near), y = emphasise(far);
  double ex = 0;
  for (float v : x) ex += double(v) * v;
  if (ex <= 0) return std::nullopt;
  // Energy of y over [off, off + w) for every offset, by prefix sums.
  std::vector<double> prefix(y.size() + 1, 0.0);
  for (std::size_t i = 0; i < y.size(); ++i) prefix[i + 1] = prefix[i] + double(y[i]) * y[i];
  // Lag min_lag + j pairs near[i] with far[i + lags - j].
  std::vector<double> r(lags + 1, 0.0);
  std::size_t best = 0;
  for (std::size_t j = 0; j <= lags; ++j) {
    const float* yp = y.data() + (lags - j);
    float acc[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= w; i += 8)
      for (std::size_t l = 0; l < 8; ++l) acc[l] += x[i + l] * yp[i + l];
    double dot = 0;
    for (float a : acc) dot += a;
    for (; i < w; ++i) dot += double(x[i]) * yp[i];
    const double ey = prefix[lags - j + w] - prefix[lags - j];
    r[j] = ey > 0 ? dot / std::sqrt(ex * ey) : 0.0;
    if (r[j] > r[best]) best = j;
  }
  // A peak on the edge of the range is the slope of one outside it.
  if (r[best] < 0.2 || best == 0 || best == lags) return std::nullopt;
  const double a = r[best - 1], b = r[best], c = r[best + 1];
  const double denom = a - 2 * b + c;
  const double frac = denom < 0 ? std::clamp(0.5 * (a - c) / denom, -0.5, 0.5) : 0.0;
  return DelayRefinement{double(min_lag) + double(best) + frac, b};
}

// ---- the shared canceller ----------------------------------------------------------------------------

namespace {
// A capture time further than this from where a stream's sample count puts it starts a new stretch
// (lost blocks, a stalled source); smaller differences are scheduling jitter. Capture times are
// late, never early, so the least difference over the blocks that are off says where the stream
// lies; a new stretch starts only when that least difference has held for kJumpHoldSamples of
// both capture time and count. A starved client drains its backlog in bursts whose blocks carry
// nearly one time, and may stall again while draining (on two loaded cores: a microphone 1 s
// behind, caught up over 2 s in three bursts, its least difference held for 0.8 s in between);
// all that while the count stays right. A gap the count does not show (a hole in the stream) is a
// jump of the echo delay meanwhile, which the delay estimate follows.
constexpr std::int64_t kJumpSamples = 100 * 16;
constexpr int kJumpPersistBlocks = 12;
constexpr double kJumpHoldSamples = 2.0 * 16000;
constexpr double kJumpHoldSlack = 5 * 16;
// Estimates four times a second, ten times until the first one. A delay further than the hysteresis
// from the one in use is taken once kConfirm estimates in a row agree on it (kAgreeMs), or
// kConfirmWhileCancelling once kSettledAgreements estimates have confirmed the delay in use and it
// cancels: a lone peak elsewhere (the rhythm of speech, a near-end voice) must then hold for 2 s.
constexpr std::uint64_t kEstimateEveryFrames = 25;
constexpr std::uint64_t kFirstEstimateEveryFrames = 10;
constexpr double kHysteresisMs = 15.0;
constexpr double kAgreeMs = 6.0;
constexpr std::uint32_t kConfirm = 2;
constexpr std::uint32_t kConfirmWhileCancelling = 8;
constexpr std::uint32_t kSettledAgreements = 4;
// 15 dB less at the output than at the input, while the far end sounds: the delay in use works;
// 30 dB: it works as well as it can.
constexpr double kCancellingRatio = 31.6;
constexpr double kCancellingFullyRatio = 1000;
constexpr double kRecentDecay = 0.97;  // per frame with far-end sound: about a third of a second
// The clocks' rates are fitted on a point every half second; a point stamped later than most by
// more than 1 ms is a starved stretch, not the clock (the earliest blocks of a group stay within
// 0.1-0.3 ms of the line on a loaded machine).
constexpr int kClockPointBlocks = 50;
constexpr double kLateSlackSamples = 16;
constexpr double kSincHalf = 9;  // samples after a fractional read point that the read needs
// Relative clock rates beyond this are not two sound devices drifting but a broken time source.
constexpr double kMaxDrift = 1e-3;
// The sample-accurate delay: 0.5 s of both streams, lags within 20 ms of the coarse estimate; when
// it could not be found at a change, it is tried again every 2 s.
constexpr std::int64_t kRefineWindow = 8000;
constexpr std::int64_t kRefineSpan = 320;
constexpr std::uint32_t kRefineEvery = 8;  // agreeing estimates: two seconds
constexpr std::uint32_t kRecheckEvery = 2;     // agreeing estimates: half a second
constexpr double kMovedSamples = 16;           // 1 ms
// A delay found on a correlation peak this clear is not looked for again until the path moves; one
// found on a weaker peak is, and gives way to a clearer one more than kNudgeSamples away.
constexpr double kSureRefinement = 0.9;
constexpr double kNudgeSamples = 4;
constexpr double kAgreeSamples = 8;
constexpr std::int64_t kFilterBlock = 64;
// Where within a block the echo cancels best: 0-24 gave 55-65 dB on the live paths, 48-60 gave
// 20-35 dB; with 32 an echo drifting later crossed into that range before the clocks' fit (6-12 dB
// less at -100 ppm). 12 keeps room on both sides.
constexpr std::int64_t kEchoPlace = 12;
}  // namespace

EchoCanceller::EchoCanceller(std::unique_ptr<AecEngine> engine, std::optional<std::int32_t> fixed_delay_ms)
    : engine_(std::move(engine)), fixed_delay_ms_(fixed_delay_ms) {
  capture_queue_.reserve(4 * kAecFrame);
  base_delay_ = double(fixed_delay_ms_.value_or(kInitialDelayMs)) * kAecSampleRate / 1000.0;
}

std::int64_t EchoCanceller::StreamClock::place(std::optional<CaptureTime> captured,
                                               std::optional<CaptureTime>& origin, std::size_t n) {
  if (!captured) {
    started = true;
    return next;
  }
  if (!origin) origin = *captured;
  const double sec = std::chrono::duration<double>(*captured - *origin).count();
  const double at = sec * kAecSampleRate;
  const double dev = at - double(next);
  bool anchor = !started;
  std::int64_t anchor_at = std::llround(at);
  if (started && std::abs(dev - dev_avg) > double(kJumpSamples)) {
    // Lost blocks or a stalled source keep the times ahead from then on; a burst's times come back
    // to the count once it is drained.
    // A new least by a hair (rounding, a block a little less late) does not start the hold anew.
    if (off_blocks++ == 0 || dev < off_min - kJumpHoldSlack) off_t0 = sec, off_p0 = next;
    if (off_blocks == 1 || dev < off_min) off_min = dev;
    const double held = (sec - off_t0) * kAecSampleRate + double(n);
    const double counted = double(next - off_p0) + double(n);
    anchor = off_blocks >= kJumpPersistBlocks && held >= kJumpHoldSamples && counted >= kJumpHoldSamples;
    anchor_at = next + std::llround(off_min);
  } else if (started) {
    off_blocks = 0;
    dev_avg += 0.01 * (dev - dev_avg);
  }
  if (anchor) {
    // A new stretch starts where the time says.
    started = true;
    next = anchor_at;
    dev_avg = 0;
    off_blocks = 0;
    points.clear();
    group_n = 0;
  }
  // The rate is fitted on the earliest-stamped block of each group: stamps are late by the
  // delivery's delays, never early, so the earliest follow the device's clock.
  const double t_end = sec + double(n) / kAecSampleRate;  // the block's end, at position next + n
  const double p_end = double(next) + double(n);
  const double early = t_end * kAecSampleRate - p_end;
  if (group_n == 0 || early < group_early) group_early = early, group_t = t_end, group_p = p_end;
  if (++group_n == kClockPointBlocks) {
    points.emplace_back(group_t, group_p);
    if (points.size() > 240) points.erase(points.begin());
    group_n = 0;
  }
  return next;
}

std::optional<double> EchoCanceller::StreamClock::rate() const {
  // 5 s: until then the echo moves on by up to 8 samples at 100 ppm, which keeps it inside the
  // library's filter block where it was placed; a later fit lets it cross into the next block, and
  // the library then cancels 10-15 dB less for seconds.
  if (points.size() < 10) return std::nullopt;
  // Each point is its group's earliest-stamped block, but a client starved for a whole half second
  // stamps every block of it late, and a loaded machine may do so for several groups in a row (a
  // live take: three groups 2-6 ms late, four others 3-10 ms late). Capture times are never early,
  // so the clock runs along the lower edge of the points: points more than kLateSlackSamples above
  // the lower hull of (position, time) are left out, and so are, once the line is fitted, points
  // later than most by as much (the hull's ends are always on it, late or not).
  const std::size_t n_all = points.size();
  std::vector<std::size_t> hull;
  auto not_below = [&](std::size_t a, std::size_t b, std::size_t c) {  // b on or above the line a-c
    const auto& [ta, pa] = points[a];
    const auto& [tb, pb] = points[b];
    const auto& [tc, pc] = points[c];
    return (tb - ta) * (pc - pa) - (tc - ta) * (pb - pa) >= 0;
  };
  for (std::size_t i = 0; i < n_all; ++i) {
    while (hull.size() >= 2 && not_below(hull[hull.size() - 2], hull.back(), i)) hull.pop_back();
    hull.push_back(i);
  }
  std::vector<char> keep(n_all, 1);
  for (std::size_t h = 0; h + 1 < hull.size(); ++h) {
    const auto& [t0, p0] = points[hull[h]];
    const auto& [t1, p1] = points[hull[h + 1]];
    if (p1 <= p0) continue;
    for (std::size_t i = hull[h] + 1; i < hull[h + 1]; ++i) {
      const double edge_t = t0 + (t1 - t0) * (points[i].second - p0) / (p1 - p0);
      keep[i] = (points[i].first - edge_t) * kAecSampleRate <= kLateSlackSamples;
    }
  }
  std::vector<double> late(n_all);
  double rate = 0;
  for (int pass = 0; pass < 4; ++pass) {
    double n = 0, mt = 0, mp = 0;
    for (std::size_t i = 0; i < n_all; ++i)
      if (keep[i]) n += 1, mt += points[i].first, mp += points[i].second;
    if (n < 5) return std::nullopt;
    mt /= n;
    mp /= n;
    double stt = 0, stp = 0;
    for (std::size_t i = 0; i < n_all; ++i)
      if (keep[i]) {
        const auto& [t, p] = points[i];
        stt += (t - mt) * (t - mt), stp += (t - mt) * (p - mp);
      }
    if (stt <= 0) return std::nullopt;
    rate = stp / stt;
    // How much later than the line each point was stamped, in samples.
    std::vector<double> kept_late;
    for (std::size_t i = 0; i < n_all; ++i) {
      late[i] = (points[i].first - mt) * rate - (points[i].second - mp);
      if (keep[i]) kept_late.push_back(late[i]);
    }
    std::nth_element(kept_late.begin(), kept_late.begin() + std::ptrdiff_t(kept_late.size() / 2), kept_late.end());
    const double median = kept_late[kept_late.size() / 2];
    bool changed = false;
    for (std::size_t i = 0; i < n_all; ++i)
      if (keep[i] && late[i] > median + kLateSlackSamples) keep[i] = 0, changed = true;
    if (!changed) break;
  }
  return rate;
}

// Fractional reads of the ring: windowed sinc, 16 taps, 256 phases (phase 0 is an exact copy).
namespace {
constexpr int kSincPhases = 256;
const std::vector<float>& sinc_table() {
  static const std::vector<float> table = [] {
    std::vector<float> t(static_cast<std::size_t>(kSincPhases) * 16);
    for (int ph = 0; ph < kSincPhases; ++ph) {
      const double frac = double(ph) / kSincPhases;
      for (int k = 0; k < 16; ++k) {
        const double u = double(k - 7) - frac;
        const double sinc = std::abs(u) < 1e-9 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
        const double w = 0.5 + 0.5 * std::cos(M_PI * u / 8.5);
        t[static_cast<std::size_t>(ph * 16 + k)] = static_cast<float>(sinc * w);
      }
    }
    return t;
  }();
  return table;
}
}  // namespace

float EchoCanceller::far_at(std::int64_t pos) const {
  if (!render_clock_.started || pos >= render_end_ || pos < render_end_ - kRingSamples) return 0.0f;
  return ring_[static_cast<std::size_t>(pos & (kRingSamples - 1))];
}

float EchoCanceller::far_frac(double pos) const {
  const double fl = std::floor(pos);
  int ph = static_cast<int>(std::lround((pos - fl) * kSincPhases));
  auto base = static_cast<std::int64_t>(fl);
  if (ph == kSincPhases) ph = 0, ++base;
  if (ph == 0) return far_at(base);
  const float* w = &sinc_table()[static_cast<std::size_t>(ph * 16)];
  float acc = 0;
  for (int k = 0; k < 16; ++k) acc += w[k] * far_at(base + k - 7);
  return acc;
}

void EchoCanceller::feed_render(std::span<const float> block, std::optional<CaptureTime> captured) {
  std::lock_guard lock(mu_);
  const std::int64_t pos = render_clock_.place(captured, origin_, block.size());
  const auto n = static_cast<std::int64_t>(block.size());
  // A gap (lost blocks) is silence; a step back rewrites what is already there.
  for (std::int64_t p = std::max(render_end_, pos - kRingSamples); p < pos; ++p)
    ring_[static_cast<std::size_t>(p & (kRingSamples - 1))] = 0.0f;
  for (std::int64_t i = 0; i < n; ++i) ring_[static_cast<std::size_t>((pos + i) & (kRingSamples - 1))] = block[i];
  render_end_ = pos + n;
  render_clock_.next = render_end_;
  if (!fixed_delay_ms_) estimator_.add_far(pos, block);
}

std::vector<float> EchoCanceller::process_capture(std::span<const float> block, std::optional<CaptureTime> captured) {
  std::lock_guard lock(mu_);
  std::vector<float> result;
  if (!render_active_) {
    result.reserve(capture_queue_.size() + block.size());
    result.insert(result.end(), capture_queue_.begin(), capture_queue_.end());
    result.insert(result.end(), block.begin(), block.end());
    capture_queue_.clear();
    return result;
  }
  const std::int64_t pos = capture_clock_.place(captured, origin_, block.size());
  const auto n = static_cast<std::int64_t>(block.size());
  if (!capture_queue_.empty() && pos != capture_pos_ + static_cast<std::int64_t>(capture_queue_.size())) {
    // The microphone jumped on the timeline: what waits from before goes out uncleaned.
    result.insert(result.end(), capture_queue_.begin(), capture_queue_.end());
    capture_queue_.clear();
  }
  if (capture_queue_.empty()) capture_pos_ = pos;
  capture_queue_.insert(capture_queue_.end(), block.begin(), block.end());
  capture_clock_.next = pos + n;
  if (!fixed_delay_ms_) {
    estimator_.add_near(pos, block);
    for (std::int64_t p = std::max(near_end_, pos - kRingSamples); p < pos; ++p)
      near_ring_[static_cast<std::size_t>(p & (kRingSamples - 1))] = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) near_ring_[static_cast<std::size_t>((pos + i) & (kRingSamples - 1))] = block[i];
    near_end_ = pos + n;
  }
  result.reserve(result.size() + capture_queue_.size());
  process_frames_locked(result);
  return result;
}

void EchoCanceller::process_frames_locked(std::vector<float>& result) {
  std::size_t off = 0;
  std::array<float, kAecFrame> far{}, out{};
  const double residual = double(kResidualMs) * (kAecSampleRate / 1000);
  const std::size_t max_wait = static_cast<std::size_t>(kMaxCaptureWaitMs) * (kAecSampleRate / 1000);
  while (capture_queue_.size() - off >= kAecFrame) {
    const std::int64_t p = capture_pos_ + static_cast<std::int64_t>(off);
    const double from = double(p) - delay_at(p) + residual;
    // Wait for the system sound of this moment, unless it is overdue (its source stalls).
    if (double(render_end_) < from + double(kAecFrame) + kSincHalf && capture_queue_.size() - off <= max_wait) break;
    const double step = 1.0 - drift_;  // system-sound samples per microphone sample
    for (std::size_t i = 0; i < kAecFrame; ++i) far[i] = far_frac(from + step * double(i));
    ++frame_seq_;
    if (auto r = engine_->render_frame(far); !r && !render_error_logged_) {
      log::debug(kTarget, log::texts::kAecRenderFrameFailed, {{"error", r.error()}});
      render_error_logged_ = true;
    }
    std::span<const float, kAecFrame> frame(capture_queue_.data() + off, kAecFrame);
    off += kAecFrame;
    ++frame_seq_;
    ++frames_since_estimate_;
    auto r = engine_->capture_frame(frame, out);
    if (r && *r) {
      if (!fixed_delay_ms_) track_cancellation_locked(far, frame, out);
      result.insert(result.end(), out.begin(), out.end());
      continue;
    }
    if (!r && !capture_error_logged_) {
      log::warn(kTarget, log::texts::kAecCaptureFrameFailed, {{"error", r.error()}});
      capture_error_logged_ = true;
    }
    result.insert(result.end(), frame.begin(), frame.end());
  }
  capture_queue_.erase(capture_queue_.begin(), capture_queue_.begin() + static_cast<std::ptrdiff_t>(off));
  capture_pos_ += static_cast<std::int64_t>(off);
  if (frames_since_estimate_ >= (estimated_ ? kEstimateEveryFrames : kFirstEstimateEveryFrames)) {
    frames_since_estimate_ = 0;
    update_drift_locked();
    if (!fixed_delay_ms_) maybe_estimate_locked();
  }
}

void EchoCanceller::update_drift_locked() {
  const auto rc = capture_clock_.rate(), rr = render_clock_.rate();
  if (!rc || !rr || *rr <= 0) return;
  const double drift = *rc / *rr - 1.0;
  if (std::abs(drift) > kMaxDrift) return;
  // Re-based at the current position, so that the delay stays continuous.
  base_delay_ = delay_at(capture_pos_);
  base_pos_ = capture_pos_;
  drift_ = drift;
}

std::optional<DelayRefinement> EchoCanceller::refine_locked(double coarse) const {
  const std::int64_t c = std::llround(coarse);
  const std::int64_t min_lag = c - kRefineSpan, max_lag = c + kRefineSpan;
  // The latest stretch whose system sound has arrived at every lag.
  const std::int64_t end = std::min(near_end_, render_end_ + min_lag);
  const std::int64_t p0 = end - kRefineWindow;
  if (!render_clock_.started || p0 < near_end_ - kRingSamples || p0 - max_lag < render_end_ - kRingSamples)
    return std::nullopt;
  std::vector<float> near(static_cast<std::size_t>(kRefineWindow));
  std::vector<float> far(static_cast<std::size_t>(kRefineWindow + 2 * kRefineSpan));
  for (std::size_t i = 0; i < near.size(); ++i)
    near[i] = near_ring_[static_cast<std::size_t>((p0 + std::int64_t(i)) & (kRingSamples - 1))];
  for (std::size_t i = 0; i < far.size(); ++i) far[i] = far_at(p0 - max_lag + std::int64_t(i));
  return refine_echo_delay(near, far, min_lag, max_lag);
}

void EchoCanceller::place_locked(double echo_samples) {
  // The library's filter works in blocks of kFilterBlock samples. On a clean delay (a loopback, a
  // virtual device) it removes 55-65 dB when the echo reaches it a few samples into a block but only
  // 20-35 dB when it reaches it just before a block's end (live PulseAudio paths of 20, 60 and
  // 150 ms), so the system sound is read up to half a block earlier or later than the echo delay,
  // which lands the echo kEchoPlace samples into a block. Through a room the echo spreads over many
  // samples and the place matters little.
  const double lag = double(kResidualMs) * (kAecSampleRate / 1000);  // where the echo lands unshifted
  double shift = std::fmod(lag - double(kEchoPlace), double(kFilterBlock));
  if (shift < 0) shift += double(kFilterBlock);
  if (shift >= double(kFilterBlock) / 2) shift -= double(kFilterBlock);
  placement_ = shift;
  base_delay_ = echo_samples + placement_;
  base_pos_ = capture_pos_;
}

void EchoCanceller::track_cancellation_locked(std::span<const float> far, std::span<const float> in,
                                              std::span<const float> out) {
  auto energy = [](std::span<const float> x) {
    double e = 0;
    for (float v : x) e += double(v) * v;
    return e;
  };
  if (energy(far) < 1e-6 * double(far.size())) return;  // the far end is quiet: nothing to judge by
  recent_in_ = kRecentDecay * recent_in_ + energy(in);
  recent_out_ = kRecentDecay * recent_out_ + energy(out);
}

bool EchoCanceller::cancelling_locked(double ratio) const {
  return recent_in_ > 0 && recent_in_ > ratio * recent_out_;
}

void EchoCanceller::maybe_estimate_locked() {
  const auto e = estimator_.estimate();
  if (!e) return;
  const double d = std::clamp(e->delay_ms, 0.0, double(kMaxDelayMs));
  const double echo_now = delay_at(capture_pos_) - placement_;
  const double now_ms = echo_now * 1000.0 / kAecSampleRate;
  if (estimated_ && std::abs(d - now_ms) <= kHysteresisMs) {
    candidate_ms_.reset();
    candidate_count_ = 0;
    ++agreements_;
    // Placed on the coarse estimate (too little sound then to find the delay to the sample), or on
    // a weak correlation peak (the first half second of far-end sound put one live path 15 samples
    // off, where the library removed 34 dB instead of 58): the sample-accurate delay is tried again
    // until a clear peak confirms it, and the echo placed once more on a clearer peak elsewhere.
    // One search a pass at most: the check below reads the same stretch.
    std::optional<DelayRefinement> found;
    bool searched = false;
    if (refined_score_ < kSureRefinement && agreements_ % kRefineEvery == 0) {
      found = refine_locked(echo_now);
      searched = true;
      if (found && found->score > refined_score_) {
        if (refined_score_ == 0 || std::abs(found->lag - echo_now) > kNudgeSamples) place_locked(found->lag);
        refined_score_ = found->score;
        return;
      }
      if (refined_score_ == 0) return;
    }
    // The echo was removed fully and is no longer, although the coarse estimate agrees: the path
    // may have moved by a few milliseconds (a sound server re-timing its loopback), which the
    // library can take seconds to adapt to. The delay to the sample is checked twice a second
    // meanwhile and followed when two checks in a row find it moved. (While the library is still
    // converging on a new delay, moving it would only start it over.)
    const bool fully = cancelling_locked(kCancellingFullyRatio);
    converged_ = converged_ || fully;
    if (converged_ && !fully && agreements_ % kRecheckEvery == 0) {
      if (!searched) found = refine_locked(echo_now);
      const auto r = found ? std::optional<double>(found->lag) : std::nullopt;
      if (!r || std::abs(*r - echo_now) <= kMovedSamples) {
        moved_to_.reset();
      } else if (moved_to_ && std::abs(*moved_to_ - *r) <= kAgreeSamples) {
        moved_to_.reset();
        converged_ = false;
        place_locked(*r);
        refined_score_ = found->score;
        log::info(kTarget, "AEC: задержка эха",
                  {{"delay_ms", static_cast<std::int32_t>(std::lround(*r * 1000.0 / kAecSampleRate))},
                   {"previous_ms", static_cast<std::int32_t>(std::lround(now_ms))}, {"score", e->score},
                   {"second", e->second}, {"to_the_sample", true}});
      } else {
        moved_to_ = *r;
      }
    }
    return;
  }
  if (candidate_ms_ && std::abs(*candidate_ms_ - d) <= kAgreeMs) ++candidate_count_;
  else candidate_count_ = 1;
  candidate_ms_ = d;
  // Every change makes the library adapt anew, so a confirmed delay that cancels well stays unless
  // the other one holds for seconds; a delay found on little sound (the first), or one that does
  // not remove the echo (a changed path), gives way quickly.
  const bool settled = agreements_ >= kSettledAgreements && cancelling_locked(kCancellingRatio);
  const std::uint32_t needed = settled ? kConfirmWhileCancelling : kConfirm;
  if (candidate_count_ < needed) return;
  candidate_ms_.reset();
  candidate_count_ = 0;
  agreements_ = 0;
  moved_to_.reset();
  converged_ = false;
  const auto before = static_cast<std::int32_t>(std::lround(now_ms));
  const double coarse = d * kAecSampleRate / 1000.0;
  const auto found = refine_locked(coarse);
  const auto r = found ? std::optional<double>(found->lag) : std::nullopt;
  refined_score_ = found ? found->score : 0;
  place_locked(r ? *r : coarse);
  // What the library learnt at the old delay would misguide it at the new one for seconds (a filter
  // adapted on the misaligned start still made the echo louder a second after the first estimate):
  // it starts afresh.
  if (auto rs = engine_->restart(); !rs) log::warn(kTarget, "AEC: перезапуск фильтра не удался", {{"error", rs.error()}});
  const auto delay = static_cast<std::int32_t>(std::lround((r ? *r : coarse) * 1000.0 / kAecSampleRate));
  estimated_ = true;
  log::info(kTarget, "AEC: задержка эха",
            {{"delay_ms", delay}, {"previous_ms", before}, {"score", e->score}, {"second", e->second},
             {"to_the_sample", r.has_value()}});
}

std::vector<float> EchoCanceller::flush_capture() {
  std::lock_guard lock(mu_);
  std::vector<float> rest = std::move(capture_queue_);
  capture_queue_.clear();
  capture_pos_ += static_cast<std::int64_t>(rest.size());
  return rest;
}

void EchoCanceller::clear_render_active() {
  std::lock_guard lock(mu_);
  render_active_ = false;
}

void EchoCanceller::clear_capture_queue() {
  std::lock_guard lock(mu_);
  capture_pos_ += static_cast<std::int64_t>(capture_queue_.size());
  capture_queue_.clear();
}

std::uint64_t EchoCanceller::frame_seq() const {
  std::lock_guard lock(mu_);
  return frame_seq_;
}
bool EchoCanceller::render_active() const {
  std::lock_guard lock(mu_);
  return render_active_;
}
std::size_t EchoCanceller::capture_queued() const {
  std::lock_guard lock(mu_);
  return capture_queue_.size();
}
std::int32_t EchoCanceller::delay_ms() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int32_t>(std::lround((delay_at(capture_pos_) - placement_) * 1000.0 / kAecSampleRate));
}
double EchoCanceller::drift() const {
  std::lock_guard lock(mu_);
  return drift_;
}

std::shared_ptr<EchoCanceller> build_echo_canceller(const AecSettings& settings) {
  if (!settings.enabled) {
    log::info(kTarget, log::texts::kAecOff);
    return nullptr;
  }
  auto engine = make_webrtc_aec_engine(WebrtcAecTuning{});
  if (!engine) {
    log::error(kTarget, "AEC: не удалось создать AEC3-конвейер, AEC отключён", {{"error", engine.error()}});
    return nullptr;
  }
  log::info(kTarget, log::texts::kAecOn,
            {{"delay_ms", settings.delay_ms ? std::to_string(*settings.delay_ms) : std::string("estimated")},
             {"engine", "webrtc-audio-processing 0.3: high-pass filter, AEC, noise suppression"},
             {"agc2", false}});
  return std::make_shared<EchoCanceller>(std::move(*engine), settings.delay_ms);
}

}  // namespace tulor::audio

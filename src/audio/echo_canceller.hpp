#pragma once
// Acoustic echo canceller shared by the two capture pipelines of one run: the system-sound pipeline
// feeds the far-end reference ("render"), the microphone pipeline passes its audio ("capture")
// through it. 16 kHz mono float, 10 ms frames of 160 samples. The signal processing is an engine
// behind `AecEngine` (WebRTC audio processing: high-pass filter, echo canceller, noise suppressor).
//
// Why we align the streams ourselves (measured on speech through delayed, filtered linear paths
// and on PulseAudio echo paths): the library only finds echo that arrives within a window after the
// delay it is told, about -20..+100 ms with its extended filter; outside it the reduction falls
// from 40-100 dB to 1-2 dB. Desktop echo paths run from about 10 to 300 ms and the two sources'
// blocks arrive with tens of ms of jitter, so no fixed setting fits. So:
//  - both streams are placed on one timeline by their capture times (not by arrival order), and
//    the system sound is kept in a ring of about 2 s; a burst of blocks stamped late by a starved
//    sound server or client does not move a stream, only a difference that lasts for seconds
//    (lost blocks) does;
//  - the echo delay is estimated from the signals (`EchoDelayEstimator`: correlation of the two
//    streams' energy envelopes over the last two seconds, four times a second) and the system
//    sound is read from the ring that much earlier, minus a small residual the library is told
//    about (`kResidualMs`, `kReportedDelayMs`), so the echo always lands in the middle of the
//    library's window;
//  - every change of that delay makes the library adapt anew (seconds of 25-35 dB instead of
//    45-50), so the delay in use changes only on clear evidence: the first estimate comes from the
//    first half second of far-end sound; a different delay is taken once estimates in a row agree
//    on it, two while the echo is not being removed (the start, a changed path: followed within
//    about two seconds), eight once the delay in use has been confirmed and cancels; on such a
//    change the library starts afresh (what it learnt at the old delay misguides it for seconds);
//    a path that moves by a few ms after the echo was removed fully is followed to the sample;
//  - the two devices' clocks drift apart by up to about 100 ppm: their rates are fitted from the
//    capture times and the system sound is read at the microphone's rate, so the echo stays put;
//  - a microphone frame waits (bounded) until the system sound of its moment has arrived;
//  - the library gets one far-end frame before every microphone frame, in lockstep.
// The library's delay-agnostic mode found the delay itself on our paths only sometimes within a
// second and otherwise in 8-20 s, so it stays off. TULOR_ASSISTANT_AEC_DELAY_MS fixes the delay.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tulor::audio {

inline constexpr std::size_t kAecFrame = 160;
inline constexpr std::uint32_t kAecSampleRate = 16000;
using CaptureTime = std::chrono::steady_clock::time_point;

/// How echo cancellation is set up (the composition root fills it from the environment).
struct AecSettings {
  /// False: no cancellation.
  bool enabled = true;
  /// The speaker-to-microphone delay, 0..500; none: the delay is estimated from the signals.
  std::optional<std::int32_t> delay_ms;

  /// Signed 32-bit decimal with optional sign; negative gives 0, above 500 gives 500, anything
  /// invalid (blank, lone sign, other characters, overflow) gives none.
  static std::optional<std::int32_t> parse_delay_ms(std::optional<std::string> value);
};

/// One 10 ms frame at a time. Failures are returned, never thrown.
class AecEngine {
 public:
  virtual ~AecEngine() = default;
  virtual Result<void, std::string> render_frame(std::span<const float, kAecFrame> frame) = 0;
  /// Writes the cleaned frame to `out` and returns true, or returns false when no frame is ready.
  virtual Result<bool, std::string> capture_frame(std::span<const float, kAecFrame> frame,
                                                  std::span<float, kAecFrame> out) = 0;
  /// Forgets what the echo path was learnt to be (the settings stay): the delay given to it has
  /// changed by more than its filter can follow.
  virtual Result<void, std::string> restart() { return {}; }
};

/// The delay the library is told, and how much later than the far-end frame it gets the echo
/// arrives after our alignment: the echo lands in the middle of its window.
inline constexpr std::int32_t kReportedDelayMs = 20;
inline constexpr std::int32_t kResidualMs = 50;

/// Internals of the WebRTC engine; tests and the benchmark vary them.
struct WebrtcAecTuning {
  /// Delay reported to the library before every capture frame.
  std::int32_t reported_delay_ms = kReportedDelayMs;
  /// Normal filter: window about 0..+40 ms; extended: about -20..+100 ms, 1 dB more of near-end
  /// speech lost in double talk and some CPU.
  bool extended_filter = true;
  bool delay_agnostic = false;
  /// Noise suppression in its own processing instance, after echo removal, so that it estimates
  /// noise on the signal it cleans; inside one instance the library estimates noise before echo
  /// removal. On our test paths the results differ by under 1 dB; it costs a few microseconds.
  bool separate_noise_suppressor = true;
};

Result<std::unique_ptr<AecEngine>, std::string> make_webrtc_aec_engine(const WebrtcAecTuning& tuning);

/// Finds the echo delay from the far end's and the microphone's energy envelopes (5 ms hops) on
/// one timeline. Feed both in timeline order; `estimate` correlates the last two seconds, or less
/// at the start: an estimate comes as soon as the far end has spoken for a moment.
class EchoDelayEstimator {
 public:
  static constexpr std::int64_t kHop = 80;            // samples, 5 ms
  static constexpr std::int64_t kMaxLagHops = 100;    // 500 ms
  static constexpr std::int64_t kMinLagHops = -10;    // -50 ms: the two capture clocks disagree a little
  // Short enough that a changed path wins the correlation within about a second.
  static constexpr std::int64_t kWindowHops = 400;     // 2 s
  static constexpr std::int64_t kMinWindowHops = 100;  // 0.5 s
  static constexpr std::int64_t kMinActiveHops = 50;   // of far-end sound in the window
  static constexpr double kMinScore = 0.2;

  struct Estimate {
    double delay_ms = 0;
    double score = 0;   // correlation at the peak, 0..1
    double second = 0;  // the best correlation away from the peak: the lower, the surer
  };

  /// Samples at timeline position `pos` (16 kHz samples); a jump forward starts a new stretch.
  void add_far(std::int64_t pos, std::span<const float> samples) { add(far_, pos, samples); }
  void add_near(std::int64_t pos, std::span<const float> samples) { add(near_, pos, samples); }
  /// The best lag over the last window, or none when the far end was too quiet or nothing
  /// correlates clearly.
  std::optional<Estimate> estimate() const;

 private:
  static constexpr std::size_t kRing = 2048;  // hops, 10.24 s
  struct Env {
    std::vector<float> ring = std::vector<float>(kRing, 0.0f);
    std::int64_t first_hop = 0;  // first complete hop of the current stretch
    std::int64_t next_pos = -1;  // next sample position expected; -1: nothing yet
    double acc = 0;
    float value(std::int64_t hop) const { return ring[static_cast<std::size_t>(hop) % kRing]; }
    std::int64_t end_hop() const { return next_pos < 0 ? 0 : next_pos / kHop; }
  };
  static void add(Env& e, std::int64_t pos, std::span<const float> samples);
  Env far_, near_;
};

/// The echo delay to the sample near a coarse one: the lag of the highest normalised correlation
/// between the pre-emphasised microphone and system sound, interpolated between samples. `near` is
/// the microphone from timeline position p0, `far` the system sound from p0 - max_lag, with
/// max_lag - min_lag more samples than `near`. None when the system sound is too quiet there or the
/// peak lies on the edge of the range.
struct DelayRefinement {
  double lag = 0;    // samples
  double score = 0;  // correlation at the peak, 0..1
};
std::optional<DelayRefinement> refine_echo_delay(std::span<const float> near, std::span<const float> far,
                                                 std::int64_t min_lag, std::int64_t max_lag);

class EchoCanceller {
 public:
  /// `fixed_delay_ms`: the echo delay, not estimated (TULOR_ASSISTANT_AEC_DELAY_MS).
  explicit EchoCanceller(std::unique_ptr<AecEngine> engine, std::optional<std::int32_t> fixed_delay_ms = {});

  /// System-sound samples (16 kHz mono) and the capture time of their first sample (none: right
  /// after the previous block).
  void feed_render(std::span<const float> block, std::optional<CaptureTime> captured = {});
  /// Microphone samples: the cleaned samples to use in their place, whole frames only, each frame
  /// once the system sound of its moment has arrived (at most `kMaxCaptureWaitMs` later); once the
  /// system sound has ended everything queued followed by the block, untouched.
  std::vector<float> process_capture(std::span<const float> block, std::optional<CaptureTime> captured = {});
  /// Shutdown: the queued microphone samples, uncleaned.
  std::vector<float> flush_capture();
  /// The system sound has ended: from now on the microphone passes through.
  void clear_render_active();
  /// The microphone was muted: drop its queued samples.
  void clear_capture_queue();

  static constexpr std::int64_t kMaxCaptureWaitMs = 300;
  static constexpr std::int32_t kInitialDelayMs = 60;

  // Snapshots for logs and tests.
  std::uint64_t frame_seq() const;
  bool render_active() const;
  std::size_t capture_queued() const;
  /// The delay in use (fixed, estimated, or the initial guess).
  std::int32_t delay_ms() const;
  /// The microphone clock's rate against the system sound's, minus 1.
  double drift() const;

 private:
  // One stream's place on the timeline: its sample count, re-anchored when its capture times jump,
  // and its rate against the steady clock, fitted over the last two minutes of capture times.
  struct StreamClock {
    bool started = false;
    std::int64_t next = 0;  // timeline position of the next sample
    double dev_avg = 0;     // capture-time position minus count position, smoothed
    int off_blocks = 0;     // blocks in a row whose time is far from where the count puts them
    double off_min = 0;       // the least capture-time position minus count position among them,
    double off_t0 = 0;        // and the capture time (s) and position of the block that had it
    std::int64_t off_p0 = 0;
    // Points of (seconds, position) every half second, for the rate, and the group being gathered.
    std::vector<std::pair<double, double>> points;
    double group_t = 0, group_p = 0, group_early = 0;
    int group_n = 0;
    std::optional<double> rate() const;  // samples per second of the steady clock
    std::int64_t place(std::optional<CaptureTime> captured, std::optional<CaptureTime>& origin, std::size_t n);
  };
  void process_frames_locked(std::vector<float>& result);
  void maybe_estimate_locked();
  void track_cancellation_locked(std::span<const float> far, std::span<const float> in, std::span<const float> out);
  bool cancelling_locked(double ratio) const;
  std::optional<DelayRefinement> refine_locked(double coarse) const;
  void place_locked(double echo_samples);
  void update_drift_locked();
  double delay_at(std::int64_t pos) const { return base_delay_ + drift_ * double(pos - base_pos_); }
  float far_at(std::int64_t pos) const;
  float far_frac(double pos) const;

  static constexpr std::int64_t kRingSamples = 1 << 15;  // 2.05 s
  mutable std::mutex mu_;
  std::unique_ptr<AecEngine> engine_;
  std::optional<std::int32_t> fixed_delay_ms_;
  std::uint64_t frame_seq_ = 1;
  std::optional<CaptureTime> origin_;
  // System sound: a ring over timeline positions [render_end_ - kRingSamples, render_end_).
  std::vector<float> ring_ = std::vector<float>(kRingSamples, 0.0f);
  std::int64_t render_end_ = 0;
  // Microphone as captured, for the sample-accurate delay: positions [near_end_ - kRingSamples, near_end_).
  std::vector<float> near_ring_ = std::vector<float>(kRingSamples, 0.0f);
  std::int64_t near_end_ = 0;
  StreamClock render_clock_, capture_clock_;
  // Microphone: queued samples starting at timeline position capture_pos_.
  std::vector<float> capture_queue_;
  std::int64_t capture_pos_ = 0;
  EchoDelayEstimator estimator_;
  // The echo delay in samples at microphone position p: base_delay_ + drift_ * (p - base_pos_); the
  // drift is the two clocks' relative rate (from their capture times), so that a delay estimated
  // now keeps fitting while one device runs a little faster than the other.
  double base_delay_ = 0;
  std::int64_t base_pos_ = 0;
  double drift_ = 0;
  // The correlation peak the echo was placed on to the sample (0: placed on the coarse estimate).
  double refined_score_ = 0;
  // A different delay the estimates point to, and in how many of them in a row.
  std::optional<double> candidate_ms_;
  std::uint32_t candidate_count_ = 0;
  // Estimates in a row that agreed with the delay in use since it was taken.
  std::uint32_t agreements_ = 0;
  // Where the delay to the sample was last found, when away from the one in use.
  std::optional<double> moved_to_;
  bool converged_ = false;  // the delay in use has removed the echo fully since it was taken
  // Microphone and output energy over the last moments of far-end sound: how well the delay works.
  double recent_in_ = 0, recent_out_ = 0;
  // The system sound is read this many samples further back than the echo delay, so that the echo
  // reaches the library's filter on the place within its blocks where it cancels best.
  double placement_ = 0;
  bool estimated_ = false;
  std::uint64_t frames_since_estimate_ = 0;
  bool render_active_ = true;
  bool capture_error_logged_ = false;
  bool render_error_logged_ = false;
};

/// Builds the canceller; none when switched off or the engine fails.
std::shared_ptr<EchoCanceller> build_echo_canceller(const AecSettings& settings = {});

}  // namespace tulor::audio

#pragma once
// Acoustic echo canceller shared by the two capture pipelines of one run: the system-sound pipeline
// feeds the far-end reference ("render"), the microphone pipeline passes its audio ("capture")
// through it. 16 kHz mono float, 10 ms frames of 160 samples. The signal processing is an engine
// behind `AecEngine` (WebRTC audio processing: high-pass filter, echo canceller, noise suppressor).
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

/// The environment's settings, read at every build.
struct AecSettings {
  /// TULOR_ASSISTANT_AEC_DELAY_MS: render-to-capture delay of the echo path, 0..500, default 120.
  std::int32_t delay_ms = 120;
  /// TULOR_ASSISTANT_AEC_CAPTURE_DELAY_MS: fixed delay put in front of the canceller on the
  /// microphone side, 0..400, default 200.
  std::uint64_t cap_delay_ms = 200;

  std::uint64_t cap_delay_samples() const { return cap_delay_ms * (kAecSampleRate / 1000); }

  static AecSettings from_env();
  /// TULOR_ASSISTANT_AEC: "0", "no", "off", "false" (trimmed, any case) switch cancellation off.
  static bool enabled_from_env();
  /// Signed 32-bit decimal with optional sign; negative gives 0, above 500 gives 500, anything
  /// invalid (blank, lone sign, other characters, overflow) gives 120.
  static std::int32_t parse_delay_ms(std::optional<std::string> value);
};

/// One 10 ms frame at a time. Failures are returned, never thrown.
class AecEngine {
 public:
  virtual ~AecEngine() = default;
  virtual Result<void, std::string> render_frame(std::span<const float, kAecFrame> frame) = 0;
  /// Writes the cleaned frame to `out` and returns true, or returns false when no frame is ready.
  virtual Result<bool, std::string> capture_frame(std::span<const float, kAecFrame> frame,
                                                  std::span<float, kAecFrame> out) = 0;
};

/// Internals of the WebRTC engine, derived from the settings; tests and the benchmark vary them.
///
/// What cancels echo with this library (measured on speech through delayed, filtered linear paths
/// and on PulseAudio echo paths): the reported delay must be about right. The library only finds
/// echo that arrives within a window after the reported delay; outside it the reduction falls from
/// 45-100 dB to 1-2 dB. With its normal filter the window is about 0..+40 ms, so narrow that the
/// jitter between the two sources' blocks made runs on one PulseAudio path swing between 4 and
/// 74 dB. With its extended filter the window is about -20..+100 ms, and the same runs gave
/// 63-111 dB; it costs about 1 dB more of near-end speech in double talk and some CPU. So:
///  - the extended filter is on;
///  - the report is TULOR_ASSISTANT_AEC_DELAY_MS plus our capture delay line;
///  - the defaults (120 + 200) cancel paths of about 100-220 ms;
///  - a shorter desktop path (PipeWire or PulseAudio at low latency: often 30-80 ms from the
///    speaker's monitor to the microphone) needs TULOR_ASSISTANT_AEC_DELAY_MS at or somewhat
///    below its real delay (a 40 ms path: 0-60 worked, 20 is safe). The capture delay line can
///    stay at 200 ms: it gives the block jitter room.
/// The library's delay-agnostic mode finds the delay itself, but on our paths it converged within
/// a second only sometimes and otherwise took 8-20 s, so it stays off.
struct WebrtcAecTuning {
  /// Delay reported to the library before every capture frame.
  std::int32_t reported_delay_ms = 0;
  /// Samples of our capture delay line (the library has no fixed capture delay of its own).
  std::size_t capture_delay_samples = 0;
  bool extended_filter = true;
  bool delay_agnostic = false;
  /// Noise suppression in its own processing instance, after echo removal, so that it estimates
  /// noise on the signal it cleans; inside one instance the library estimates noise before echo
  /// removal. On our test paths the results differ by under 1 dB; it costs a few microseconds.
  bool separate_noise_suppressor = true;

  static WebrtcAecTuning for_settings(const AecSettings& s);
};

Result<std::unique_ptr<AecEngine>, std::string> make_webrtc_aec_engine(const WebrtcAecTuning& tuning);

class EchoCanceller {
 public:
  explicit EchoCanceller(std::unique_ptr<AecEngine> engine);

  /// System-sound samples (16 kHz mono): queued and submitted in whole frames.
  void feed_render(std::span<const float> block);
  /// Microphone samples: the cleaned samples to use in their place, whole frames only, or once the
  /// system sound has ended everything queued followed by the block, untouched.
  std::vector<float> process_capture(std::span<const float> block);
  /// The system sound has ended: from now on the microphone passes through.
  void clear_render_active();
  /// The microphone was muted: drop its queued samples.
  void clear_capture_queue();

  // Snapshots for logs and tests.
  std::uint64_t frame_seq() const;
  bool render_active() const;
  std::size_t render_queued() const;
  std::size_t capture_queued() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<AecEngine> engine_;
  std::uint64_t frame_seq_ = 1;
  std::vector<float> render_queue_;
  std::vector<float> capture_queue_;
  bool render_active_ = true;
  bool capture_error_logged_ = false;
  bool render_error_logged_ = false;
};

/// Reads the settings and builds the canceller; none when switched off or the engine fails.
std::shared_ptr<EchoCanceller> build_echo_canceller();

}  // namespace tulor::audio

/*
 * Removes the loudspeaker's sound from the microphone signal with the WebRTC audio processing
 * library. Environment settings become a tuning, the tuning an initialised engine, and the engine
 * goes into one EchoCanceller shared by both pipelines. Blocks of any length are queued and cut
 * into 160-sample frames; render frames only give the engine its reference, capture frames come
 * back cleaned. A single mutex covers queues, flags and engine, so the pipelines' calls take
 * turns. Engine errors do not stop the audio: a failed reference frame is skipped and a failed
 * microphone frame passes uncleaned.
 */
#include "audio/aec/echo_canceller.hpp"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <climits>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tulor::audio {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::audio::aec";
constexpr std::int32_t kDefaultDelayMs = 120;
constexpr std::int32_t kMaxDelayMs = 500;
constexpr std::uint64_t kDefaultCapDelayMs = 200;
constexpr std::uint64_t kMaxCapDelayMs = 400;
// The library refuses reported delays above this (it clamps and warns).
constexpr std::int32_t kLibraryMaxDelayMs = 500;

std::string code_text(const char* call, int rc) {
  return std::string(call) + " returned " + std::to_string(rc);
}

// Holds one or two library instances and the capture delay line. init() must succeed before a
// frame is passed in, because the constructor leaves apm_ null; make_webrtc_aec_engine keeps that
// order.
class WebrtcAecEngine final : public AecEngine {
 public:
  explicit WebrtcAecEngine(const WebrtcAecTuning& t)
      : tuning_(t), config_(kAecSampleRate, 1), line_(t.capture_delay_samples, 0.0f) {}

  Result<void, std::string> init() {
    webrtc::Config cfg;
    // Set takes ownership of the allocated option, so nothing here deletes it.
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
    // Noise suppression runs inside the echo instance unless a separate one is asked for; the
    // level and enable calls below go to whichever was chosen.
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
    // The library takes one pointer per channel, hence arrays of one. It also writes out the
    // processed reference; scratch_ receives that and is not read.
    const float* src[1] = {frame.data()};
    float* dst[1] = {scratch_.data()};
    if (int rc = apm_->ProcessReverseStream(src, config_, config_, dst); rc != 0)
      return unexpected(code_text("ProcessReverseStream", rc));
    return {};
  }

  Result<bool, std::string> capture_frame(std::span<const float, kAecFrame> frame,
                                          std::span<float, kAecFrame> out) override {
    // Our fixed capture delay: a ring of cap_delay samples in front of the library.
    const float* in = frame.data();
    // Reading a cell before overwriting it delays each sample by exactly line_.size() samples: the
    // default 200 ms is 3200 samples, so the first 20 frames out are zeros. The position carries
    // over between frames, so the length need not be a multiple of 160.
    if (!line_.empty()) {
      for (std::size_t i = 0; i < kAecFrame; ++i) {
        delayed_[i] = line_[line_pos_];
        line_[line_pos_] = frame[i];
        if (++line_pos_ == line_.size()) line_pos_ = 0;
      }
      in = delayed_.data();
    }
    // Must precede every capture frame: without it the library fails the frame and leaves the
    // output unwritten. A value out of its range is clamped with a warning code, not an error.
    if (int rc = apm_->set_stream_delay_ms(tuning_.reported_delay_ms);
        rc != 0 && rc != webrtc::AudioProcessing::kBadStreamParameterWarning)
      return unexpected(code_text("set_stream_delay_ms", rc));
    const float* src[1] = {in};
    float* dst[1] = {out.data()};
    if (int rc = apm_->ProcessStream(src, config_, config_, dst); rc != 0)
      return unexpected(code_text("ProcessStream", rc));
    // Runs in place on the echo-cancelled frame: out is both source and destination.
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
  std::vector<float> line_;
  std::size_t line_pos_ = 0;
  std::array<float, kAecFrame> delayed_{};
  std::array<float, kAecFrame> scratch_{};
};

}  // namespace

// ---- settings --------------------------------------------------------------------------------------

std::int32_t AecSettings::parse_delay_ms(std::optional<std::string> value) {
  if (!value || !text::is_valid_utf8(*value)) return kDefaultDelayMs;
  std::string_view s = text::trim(*value);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kDefaultDelayMs;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultDelayMs;
    v = v * 10 + (c - '0');
    // Checked at each digit, so long input cannot overflow the 64-bit value. The limit is one
    // above INT32_MAX to let the magnitude of INT32_MIN through: -2147483648 ends as 0, while
    // 2147483648 is rejected after the loop and gives 120.
    if (v > static_cast<std::int64_t>(INT32_MAX) + 1) return kDefaultDelayMs;  // overflow
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return kDefaultDelayMs;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, kMaxDelayMs));
}

AecSettings AecSettings::from_env() {
  AecSettings s;
  s.delay_ms = parse_delay_ms(env::get("TULOR_ASSISTANT_AEC_DELAY_MS"));
  s.cap_delay_ms = env::number("TULOR_ASSISTANT_AEC_CAPTURE_DELAY_MS", kDefaultCapDelayMs, kMaxCapDelayMs);
  return s;
}

bool AecSettings::enabled_from_env() { return env::switch_on("TULOR_ASSISTANT_AEC"); }

// The defaults give 120 + 200 = 320 ms reported and 200 * 16 = 3200 samples of delay line. The
// maxima, 500 + 400 = 900 ms, are reported as 500.
WebrtcAecTuning WebrtcAecTuning::for_settings(const AecSettings& s) {
  WebrtcAecTuning t;
  // The echo reaches the library delay_ms after its reference plus our capture delay line.
  t.reported_delay_ms = static_cast<std::int32_t>(
      std::min<std::int64_t>(s.delay_ms + static_cast<std::int64_t>(s.cap_delay_ms), kLibraryMaxDelayMs));
  t.capture_delay_samples = s.cap_delay_samples();
  return t;
}

Result<std::unique_ptr<AecEngine>, std::string> make_webrtc_aec_engine(const WebrtcAecTuning& tuning) {
  auto engine = std::make_unique<WebrtcAecEngine>(tuning);
  if (auto r = engine->init(); !r) return unexpected(r.error());
  return std::unique_ptr<AecEngine>(std::move(engine));
}

// ---- the shared canceller ----------------------------------------------------------------------------

EchoCanceller::EchoCanceller(std::unique_ptr<AecEngine> engine) : engine_(std::move(engine)) {
  render_queue_.reserve(2 * kAecFrame);
  capture_queue_.reserve(2 * kAecFrame);
}

void EchoCanceller::feed_render(std::span<const float> block) {
  std::lock_guard lock(mu_);
  render_queue_.insert(render_queue_.end(), block.begin(), block.end());
  std::size_t off = 0;
  // With 100 samples queued, a block of 400 gives three frames and leaves 20 for the next call.
  // Used samples are erased once, after the loop, so the frame spans stay valid inside it.
  while (render_queue_.size() - off >= kAecFrame) {
    std::span<const float, kAecFrame> frame(render_queue_.data() + off, kAecFrame);
    off += kAecFrame;
    ++frame_seq_;
    auto r = engine_->render_frame(frame);
    // Only the first failure is logged, as frames come about 100 times a second; the failed frame
    // still counts and leaves the queue.
    if (!r && !render_error_logged_) {
      log::debug(kTarget, "AEC: handle_render_frame ошибка (опорный кадр пропущен)", {{"error", r.error()}});
      render_error_logged_ = true;
    }
  }
  render_queue_.erase(render_queue_.begin(), render_queue_.begin() + static_cast<std::ptrdiff_t>(off));
}

std::vector<float> EchoCanceller::process_capture(std::span<const float> block) {
  std::lock_guard lock(mu_);
  std::vector<float> result;
  // The queued remainder goes out ahead of the new block to keep the samples in order. No method
  // sets the flag back to true, so pass-through is final for this object.
  if (!render_active_) {
    result.reserve(capture_queue_.size() + block.size());
    result.insert(result.end(), capture_queue_.begin(), capture_queue_.end());
    result.insert(result.end(), block.begin(), block.end());
    capture_queue_.clear();
    return result;
  }
  capture_queue_.insert(capture_queue_.end(), block.begin(), block.end());
  result.reserve(capture_queue_.size());
  std::size_t off = 0;
  std::array<float, kAecFrame> out{};
  // The result can be empty: 100 samples onto an empty queue yield nothing, and the next 100 yield
  // 160 and leave 40.
  while (capture_queue_.size() - off >= kAecFrame) {
    std::span<const float, kAecFrame> frame(capture_queue_.data() + off, kAecFrame);
    off += kAecFrame;
    ++frame_seq_;
    auto r = engine_->capture_frame(frame, out);
    if (r && *r) {
      result.insert(result.end(), out.begin(), out.end());
      continue;
    }
    if (!r && !capture_error_logged_) {
      log::warn(kTarget, "AEC: process_capture_frame ошибка, кадр без чистки", {{"error", r.error()}});
      capture_error_logged_ = true;
    }
    // Reached on an error and on a false result alike. The raw frame stands in, so the output has
    // as many samples as were taken from the queue.
    result.insert(result.end(), frame.begin(), frame.end());
  }
  capture_queue_.erase(capture_queue_.begin(), capture_queue_.begin() + static_cast<std::ptrdiff_t>(off));
  return result;
}

void EchoCanceller::clear_render_active() {
  std::lock_guard lock(mu_);
  render_active_ = false;
}

// Between calls the queue holds less than one frame, so at most 159 samples, just under 10 ms, are
// dropped.
void EchoCanceller::clear_capture_queue() {
  std::lock_guard lock(mu_);
  capture_queue_.clear();
}

// Counts render and capture frames together, starting from 1 and including failed ones.
std::uint64_t EchoCanceller::frame_seq() const {
  std::lock_guard lock(mu_);
  return frame_seq_;
}
bool EchoCanceller::render_active() const {
  std::lock_guard lock(mu_);
  return render_active_;
}
std::size_t EchoCanceller::render_queued() const {
  std::lock_guard lock(mu_);
  return render_queue_.size();
}
std::size_t EchoCanceller::capture_queued() const {
  std::lock_guard lock(mu_);
  return capture_queue_.size();
}

// Null means no cancellation, whether switched off or failed to start; AudioChain then takes the
// role None and the audio still flows.
std::shared_ptr<EchoCanceller> build_echo_canceller() {
  if (!AecSettings::enabled_from_env()) {
    log::info(kTarget, "AEC выключен (TULOR_ASSISTANT_AEC=off)");
    return nullptr;
  }
  const AecSettings settings = AecSettings::from_env();
  auto engine = make_webrtc_aec_engine(WebrtcAecTuning::for_settings(settings));
  if (!engine) {
    log::error(kTarget, "AEC: не удалось создать AEC3-конвейер, AEC отключён", {{"error", engine.error()}});
    return nullptr;
  }
  log::info(kTarget, "AEC (WebRTC AEC3) включён",
            {{"delay_ms", settings.delay_ms},
             {"cap_delay_ms", settings.cap_delay_ms},
             {"engine", "webrtc-audio-processing 0.3: high-pass filter, AEC, noise suppression"},
             {"agc2", false}});
  return std::make_shared<EchoCanceller>(std::move(*engine));
}

}  // namespace tulor::audio

#pragma once
// Voice-activity detector of one capture channel: the Silero model run through ONNX Runtime on
// windows of 512 new 16 kHz samples (plus 64 samples of context), with its recurrent state carried
// from window to window, a probability threshold and a hangover. The audio itself is not changed;
// the pipeline reads `in_speech` and the counters.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/model_path.hpp"
#include "core/result.hpp"

namespace tulor::audio {

inline constexpr std::size_t kVadWindow = 512;
inline constexpr std::size_t kVadContext = 64;
inline constexpr std::size_t kVadInput = kVadWindow + kVadContext;
inline constexpr std::size_t kVadState = 256;  // 2 x 1 x 128

/// One inference of the model, the seam between the detector's bookkeeping and the runtime.
struct VadStep {
  float probability = 0.0f;    // first element of "output"; 0 when "output" is empty
  bool state_updated = false;  // "stateN" had exactly 256 elements and was written to next_state
};

class VadModel {
 public:
  virtual ~VadModel() = default;
  /// Runs the model once. On failure returns the error text and leaves `next_state` unspecified.
  virtual Result<VadStep> run(std::span<const float, kVadInput> input,
                              std::span<const float, kVadState> state, std::int64_t sample_rate,
                              std::span<float, kVadState> next_state) = 0;
};

/// The Silero model file through ONNX Runtime: one intra-op thread, no spinning (the runtime's
/// default pool spins on every core and costs several times the CPU for the same latency), in a
/// session of its own. Errors name the step: the session builder, or "loading silero model from
/// <path>".
Result<std::unique_ptr<VadModel>, ErrorChain> load_onnx_vad_model(const std::filesystem::path& model_path);

struct LoadedVadSession;

/// Loaded models by file: a file's session is shared by every model of it that is alive (Run is
/// thread-safe), so a meeting's two channels load it once; the next meeting loads it anew.
class VadModelCache {
 public:
  /// As load_onnx_vad_model, with the session of a live model of the same file when there is one.
  Result<std::unique_ptr<VadModel>, ErrorChain> load(const std::filesystem::path& model_path);

  /// Loads begun and not yet returned (waiting for another one included).
  std::size_t loads_under_way() const;
  /// Waits up to `bound` until no load is under way; true when none is. The process must not end
  /// while a thread is inside ONNX Runtime's session constructor, which cannot be cancelled: the
  /// runtime's own globals go away under it.
  bool wait_for_loads(std::chrono::milliseconds bound) const;

 private:
  std::mutex mu_;  // held while loading
  std::map<std::filesystem::path, std::weak_ptr<const LoadedVadSession>> loaded_;
  mutable std::mutex loads_mu_;
  mutable std::condition_variable loads_done_;
  std::size_t loads_ = 0;
};

/// The voice-activity model as the program holds it (Services' `vad`, shared by every capture
/// run): where its file is, and its loaded sessions.
struct VadModels {
  VadModelFinder finder;
  VadModelCache cache;
};

struct VadCounters {
  std::uint64_t frames = 0;
  std::uint64_t speech_frames = 0;
  std::uint64_t predict_errors = 0;
  float max_prob = 0.0f;
  float prob_sum = 0.0f;
  float max_abs_amp = 0.0f;
  std::uint64_t skipped = 0;  // silent windows the model was not asked about
};

class Vad {
 public:
  /// Nothing at `model_path`: warns "Silero VAD model not found, gating disabled" and returns
  /// none. The runtime or the model failing to load: an error (context names the step). The model
  /// comes from `cache`; null: a session of its own.
  static Result<std::optional<Vad>, ErrorChain> try_load(const std::filesystem::path& model_path,
                                                         VadModelCache* cache = nullptr);
  /// A detector over any model (tests, other runtimes).
  explicit Vad(std::unique_ptr<VadModel> model);

  Vad(Vad&&) noexcept;
  Vad& operator=(Vad&&) noexcept;
  ~Vad();

  /// 16 kHz mono samples: runs every complete window and keeps fewer than 512 samples pending.
  void process(std::span<const float> samples);

  /// The counters since the last call, which resets them (the pipeline's 5-second report).
  VadCounters take_counters();

  // State and counters, readable by the pipeline.
  std::array<float, kVadState> state{};
  std::array<float, kVadContext> context{};
  std::array<float, kVadInput> input{};
  std::int64_t sample_rate = 16000;
  std::vector<float> pending;
  float threshold = 0.3f;
  std::uint32_t hangover = 16;
  std::uint32_t hangover_left = 0;
  bool in_speech = false;
  /// What happened since the last `take_counters` (silent windows not given to the model are in
  /// `skipped` and in `frames` too).
  VadCounters counters;
  /// A window whose every sample stays below this (-70 dBFS) is silence: even whispered speech
  /// peaks some 30 dB higher.
  static constexpr float kQuietPeak = 3.2e-4f;

 private:
  void run_window(const float* window);
  void count_window(float probability);

  std::unique_ptr<VadModel> session_;
  std::array<float, kVadState> next_state_{};
};

}  // namespace tulor::audio

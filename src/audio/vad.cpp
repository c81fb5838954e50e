#include "audio/vad.hpp"

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/log_texts.hpp"

namespace tulor::audio {

// A loaded model, shared by every detector of the same file: one set of weights in memory and in
// the cache, one load for both channels of a meeting. Run() may be called from several threads.
struct LoadedVadSession {
  Ort::Session session;
  bool sr_is_scalar;
};

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::audio::vad";

// One runtime environment for the process; sessions are per model file (shared by its detectors).
Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "tulor-vad");
  return env;
}

class OnnxVadModel final : public VadModel {
 public:
  explicit OnnxVadModel(std::shared_ptr<const LoadedVadSession> shared)
      : shared_(std::move(shared)),
        memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)),
        sr_is_scalar_(shared_->sr_is_scalar) {}

  Result<VadStep> run(std::span<const float, kVadInput> input,
                      std::span<const float, kVadState> state, std::int64_t sample_rate,
                      std::span<float, kVadState> next_state) override {
    try {
      static constexpr std::int64_t kInputShape[] = {1, static_cast<std::int64_t>(kVadInput)};
      static constexpr std::int64_t kStateShape[] = {2, 1, 128};
      static constexpr std::int64_t kSrShape[] = {1};
      sr_ = sample_rate;
      Ort::Value inputs[3] = {
          Ort::Value::CreateTensor<float>(memory_, const_cast<float*>(input.data()), input.size(),
                                          kInputShape, 2),
          Ort::Value::CreateTensor<float>(memory_, const_cast<float*>(state.data()), state.size(),
                                          kStateShape, 3),
          Ort::Value::CreateTensor<std::int64_t>(memory_, &sr_, 1, kSrShape, sr_is_scalar_ ? 0 : 1),
      };
      static const char* const kInNames[] = {"input", "state", "sr"};
      static const char* const kOutNames[] = {"output", "stateN"};
      auto outputs = const_cast<Ort::Session&>(shared_->session).Run(Ort::RunOptions{nullptr}, kInNames, inputs, 3, kOutNames, 2);
      if (outputs.size() != 2) return unexpected(std::string("model returned no outputs"));

      VadStep step;
      const auto out_info = outputs[0].GetTensorTypeAndShapeInfo();
      if (out_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return unexpected(std::string("\"output\" is not a float tensor"));
      if (out_info.GetElementCount() > 0) step.probability = outputs[0].GetTensorData<float>()[0];

      const auto state_info = outputs[1].GetTensorTypeAndShapeInfo();
      if (state_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return unexpected(std::string("\"stateN\" is not a float tensor"));
      if (state_info.GetElementCount() == kVadState) {
        std::memcpy(next_state.data(), outputs[1].GetTensorData<float>(), kVadState * sizeof(float));
        step.state_updated = true;
      }
      return step;
    } catch (const std::exception& e) {
      return unexpected(std::string(e.what()));
    }
  }

 private:
  std::shared_ptr<const LoadedVadSession> shared_;
  Ort::MemoryInfo memory_;
  bool sr_is_scalar_;
  std::int64_t sr_ = 16000;
};

Result<std::shared_ptr<const LoadedVadSession>, ErrorChain> load_session(const std::filesystem::path& model_path) {
  Ort::SessionOptions options{nullptr};
  try {
    options = Ort::SessionOptions{};
    // One thread per session and no busy-waiting: the default pool spins on every core.
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
    // The model runs on one small frame at a time: no arena keeping its peak and no planned
    // buffers held between runs, so the process keeps only what a step uses.
    options.DisableCpuMemArena();
    options.DisableMemPattern();
    (void)ort_env();
  } catch (const std::exception& e) {
    return unexpected(ErrorChain(e.what()).context("creating ONNX Runtime session builder"));
  }

  try {
    Ort::Session session(ort_env(), model_path.c_str(), options);
    // "sr" is a scalar in the shipped model; older exports declare it as [1].
    bool sr_is_scalar = true;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
      Ort::AllocatorWithDefaultOptions alloc;
      auto name = session.GetInputNameAllocated(i, alloc);
      if (std::strcmp(name.get(), "sr") != 0) continue;
      // The shape view points into the type info, which must outlive it.
      Ort::TypeInfo type_info = session.GetInputTypeInfo(i);
      auto shape = type_info.GetTensorTypeAndShapeInfo().GetShape();
      sr_is_scalar = shape.empty();
    }
    return std::make_shared<const LoadedVadSession>(LoadedVadSession{std::move(session), sr_is_scalar});
  } catch (const std::exception& e) {
    return unexpected(ErrorChain(e.what()).context("loading silero model from " + model_path.string()));
  }
}

}  // namespace

Result<std::optional<Vad>, ErrorChain> Vad::try_load(const std::filesystem::path& model_path, VadModelCache* cache) {
  std::error_code ec;
  const auto st = std::filesystem::status(model_path, ec);
  if (ec || !std::filesystem::exists(st)) {
    log::warn(kTarget, log::texts::kVadModelMissing,
              {{"model_path", model_path.string()}});
    return std::optional<Vad>{};
  }
  auto model = cache ? cache->load(model_path) : load_onnx_vad_model(model_path);
  if (!model) return unexpected(model.error());
  return std::optional<Vad>(Vad(std::move(*model)));
}

Result<std::unique_ptr<VadModel>, ErrorChain> load_onnx_vad_model(const std::filesystem::path& model_path) {
  auto session = load_session(model_path);
  if (!session) return unexpected(session.error());
  return std::unique_ptr<VadModel>(std::make_unique<OnnxVadModel>(std::move(*session)));
}

Result<std::unique_ptr<VadModel>, ErrorChain> VadModelCache::load(const std::filesystem::path& model_path) {
  {
    std::lock_guard count(loads_mu_);
    ++loads_;
  }
  struct Done {
    VadModelCache* cache;
    ~Done() {
      std::lock_guard count(cache->loads_mu_);
      if (--cache->loads_ == 0) cache->loads_done_.notify_all();
    }
  } done{this};
  // Held while loading: the second channel of a meeting waits for the first one's session.
  std::lock_guard lock(mu_);
  if (auto it = loaded_.find(model_path); it != loaded_.end())
    if (auto shared = it->second.lock()) return std::unique_ptr<VadModel>(std::make_unique<OnnxVadModel>(std::move(shared)));
  auto session = load_session(model_path);
  if (!session) return unexpected(session.error());
  loaded_[model_path] = *session;
  return std::unique_ptr<VadModel>(std::make_unique<OnnxVadModel>(std::move(*session)));
}

std::size_t VadModelCache::loads_under_way() const {
  std::lock_guard count(loads_mu_);
  return loads_;
}

bool VadModelCache::wait_for_loads(std::chrono::milliseconds bound) const {
  std::unique_lock count(loads_mu_);
  return loads_done_.wait_for(count, bound, [this] { return loads_ == 0; });
}

Vad::Vad(std::unique_ptr<VadModel> model) : session_(std::move(model)) { pending.reserve(2048); }
Vad::Vad(Vad&&) noexcept = default;
Vad& Vad::operator=(Vad&&) noexcept = default;
Vad::~Vad() = default;

void Vad::process(std::span<const float> samples) {
  for (float x : samples) counters.max_abs_amp = std::max(counters.max_abs_amp, std::fabs(x));
  pending.insert(pending.end(), samples.begin(), samples.end());

  std::size_t offset = 0;
  while (pending.size() - offset >= kVadWindow) {
    run_window(pending.data() + offset);
    offset += kVadWindow;
  }
  if (offset > 0) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
}

void Vad::run_window(const float* window) {
  // Silence (an idle output's monitor, a muted source, the microphone after echo removal and
  // noise suppression between words): no speech, and the model, by far the detector's and most of
  // a meeting's cost, is not asked. It starts afresh afterwards, as on a new stream.
  if (std::all_of(window, window + kVadWindow, [](float x) { return std::fabs(x) < kQuietPeak; })) {
    state.fill(0.0f);
    context.fill(0.0f);
    ++counters.skipped;
    count_window(0.0f);
    return;
  }
  std::copy(context.begin(), context.end(), input.begin());
  std::copy(window, window + kVadWindow, input.begin() + kVadContext);

  float p = 0.0f;
  auto step = session_ ? session_->run(input, state, sample_rate, next_state_)
                       : Result<VadStep>(unexpected(std::string("no model")));
  if (step) {
    p = step->probability;
    if (step->state_updated) state = next_state_;
    std::copy(window + kVadWindow - kVadContext, window + kVadWindow, context.begin());
  } else {
    ++counters.predict_errors;
  }
  count_window(p);
}

void Vad::count_window(float p) {
  ++counters.frames;
  counters.prob_sum += p;
  if (p > counters.max_prob) counters.max_prob = p;

  if (p >= threshold) {  // NaN compares false: counts as below the threshold
    ++counters.speech_frames;
    in_speech = true;
    hangover_left = hangover;
  } else if (in_speech && hangover_left > 0) {
    if (--hangover_left == 0) in_speech = false;
  }
}

VadCounters Vad::take_counters() {
  return std::exchange(counters, VadCounters{});
}

}  // namespace tulor::audio

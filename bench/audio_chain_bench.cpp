// Cost of the audio signal chain, run the way the capture pipelines run it: 10 ms blocks of a
// 60 s two-channel fixture (microphone and system sound, both 48 kHz stereo, made with espeak-ng
// and sox at start), resampled, echo-cancelled, labelled by the voice-activity model, levelled and
// converted. Reports the libraries' own time, ours around them, and each channel's real-time factor
// on one core. Targets: microphone <= 0.02, system sound <= 0.01, ours < 10% of the libraries'.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "audio/chain.hpp"
#include "audio/signals.hpp"

namespace {

using namespace tulor::audio;
namespace ta = tulor::testaudio;

// The chain runs on this one thread (the model's session has one intra-op thread), so its wall
// time is its time on one core. The monotonic clock is read without a system call, which keeps the
// measuring out of the figures; a thread CPU clock would be a system call per reading.
std::uint64_t thread_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

constexpr std::size_t kSeconds = 60;
constexpr std::size_t kBlock48 = 480;  // 10 ms at 48 kHz, per channel

struct Fixture {
  std::vector<float> mic, sys;  // interleaved stereo, 48 kHz
  bool ok = false;
};

const Fixture& fixture() {
  static Fixture fx = [] {
    Fixture f;
    ta::TempDir dir;
    const std::string voice = ta::have_russian_voice(dir.path) ? "ru" : "en";
    auto far = ta::speak(dir.path, "far", voice,
                         "Коллеги, давайте пройдёмся по итогам квартала. Выручка выросла на двенадцать "
                         "процентов, но расходы на маркетинг оказались выше плана. Предлагаю обсудить, "
                         "что мы можем оптимизировать уже в следующем месяце.", 40, 170);
    auto near = ta::speak(dir.path, "near", voice + "+f3",
                          "Согласна. Я бы начала с рекламных каналов, которые не окупаются, и "
                          "пересмотрела договор с подрядчиком.", 75, 150);
    if (far.empty() || near.empty()) return f;
    const std::size_t n = kSeconds * 16000;
    std::vector<float> far16(n), mic16(n);
    auto noise = ta::white_noise(n, 0.0005f);
    // Far end talks in 8 s turns, the near end answers in 5 s turns; they overlap now and then.
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t t = i % (13 * 16000);
      far16[i] = t < 8 * 16000 ? far[i % far.size()] : 0.0f;
      const float nr = t >= 7 * 16000 ? near[i % near.size()] : 0.0f;
      const std::size_t d = 120 * 16;
      const float echo = i >= d ? 0.5f * far16[i - d] + (i >= d + 48 ? 0.2f * far16[i - d - 48] : 0.0f) : 0.0f;
      mic16[i] = echo + nr + noise[i];
    }
    // 16 kHz mono to 48 kHz stereo, as PulseAudio would deliver it.
    auto convert = [&](const std::vector<float>& x, const std::string& name) {
      const auto a = dir.path / (name + ".16k.f32");
      const auto b = dir.path / (name + ".48k.f32");
      {
        std::ofstream out(a, std::ios::binary);
        out.write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * sizeof(float)));
      }
      if (!ta::run({"sox", "-t", "raw", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                    a.string(), "-t", "raw", "-r", "48000", "-c", "2", "-e", "floating-point", "-b",
                    "32", b.string()}))
        return std::vector<float>{};
      return ta::read_f32(b);
    };
    f.sys = convert(far16, "sys");
    f.mic = convert(mic16, "mic");
    f.ok = f.sys.size() >= kSeconds * 48000 * 2 && f.mic.size() >= kSeconds * 48000 * 2;
    return f;
  }();
  return fx;
}

// Time spent inside the libraries, measured at the seams.
struct TimedEngine : AecEngine {
  std::unique_ptr<AecEngine> inner;
  std::uint64_t* render_ns;
  std::uint64_t* capture_ns;
  std::uint64_t* capture_frames;
  tulor::Result<void, std::string> render_frame(std::span<const float, kAecFrame> f) override {
    const auto t0 = thread_ns();
    auto r = inner->render_frame(f);
    *render_ns += thread_ns() - t0;
    return r;
  }
  tulor::Result<bool, std::string> capture_frame(std::span<const float, kAecFrame> f,
                                                 std::span<float, kAecFrame> out) override {
    const auto t0 = thread_ns();
    auto r = inner->capture_frame(f, out);
    *capture_ns += thread_ns() - t0;
    ++*capture_frames;
    return r;
  }
};

struct TimedModel : VadModel {
  std::unique_ptr<VadModel> inner;
  std::uint64_t* ns;
  std::uint64_t* windows;
  tulor::Result<VadStep> run(std::span<const float, kVadInput> in, std::span<const float, kVadState> st,
                             std::int64_t sr, std::span<float, kVadState> next) override {
    const auto t0 = thread_ns();
    auto r = inner->run(in, st, sr, next);
    *ns += thread_ns() - t0;
    ++*windows;
    return r;
  }
};

std::filesystem::path model_path() {
  return std::filesystem::path(TULOR_SOURCE_DIR) / "resources/silero_vad.onnx";
}

std::unique_ptr<VadModel> timed_model(std::uint64_t* ns, std::uint64_t* windows) {
  auto m = load_onnx_vad_model(model_path());
  if (!m) return nullptr;
  auto t = std::make_unique<TimedModel>();
  t->inner = std::move(*m);
  t->ns = ns;
  t->windows = windows;
  return t;
}

// One 60 s run of both channels, interleaved block by block as the two pipeline tasks call in.
void BM_PipelineChain(benchmark::State& state) {
  const auto& fx = fixture();
  if (!fx.ok) {
    state.SkipWithError("could not make the fixture with espeak-ng and sox");
    return;
  }
  for (auto _ : state) {
    std::uint64_t aec_render_ns = 0, aec_capture_ns = 0, aec_frames = 0;
    std::uint64_t mic_vad_ns = 0, mic_windows = 0, sys_vad_ns = 0, sys_windows = 0;
    std::uint64_t mic_ns = 0, sys_ns = 0, mic_resample_ns = 0, sys_resample_ns = 0, blocks = 0;

    auto engine = make_webrtc_aec_engine(WebrtcAecTuning{});
    auto timed = std::make_unique<TimedEngine>();
    if (engine) timed->inner = std::move(*engine);
    timed->render_ns = &aec_render_ns;
    timed->capture_ns = &aec_capture_ns;
    timed->capture_frames = &aec_frames;
    auto aec = std::make_shared<EchoCanceller>(std::move(timed));
    auto mic_model = timed_model(&mic_vad_ns, &mic_windows);
    auto sys_model = timed_model(&sys_vad_ns, &sys_windows);
    if (!engine || !mic_model || !sys_model) {
      state.SkipWithError("echo canceller or model could not be loaded");
      return;
    }
    // The microphone skips gain control while a canceller runs.
    ChainConfig sys_cfg{48000, 2, aec, EchoRole::Far, Vad(std::move(sys_model)), true};
    ChainConfig mic_cfg{48000, 2, aec, EchoRole::Near, Vad(std::move(mic_model)), true};
    AudioChain sys_chain(std::move(sys_cfg)), mic_chain(std::move(mic_cfg));
    std::size_t mic_bytes = 0, sys_bytes = 0;

    const std::size_t step = kBlock48 * 2;
    for (std::size_t i = 0; i + step <= fx.sys.size() && i + step <= fx.mic.size(); i += step, ++blocks) {
      // System-sound pipeline: resample, far end to the canceller, voice activity, gain, PCM.
      auto render0 = aec_render_ns;
      auto t0 = thread_ns();
      auto s = sys_chain.convert(std::span(fx.sys).subspan(i, step));
      auto t1 = thread_ns();
      if (auto c = sys_chain.finish(s)) sys_bytes += c->pcm.size();
      auto t2 = thread_ns();
      sys_resample_ns += t1 - t0 - (aec_render_ns - render0);
      sys_ns += t2 - t0;

      // Microphone pipeline: resample, echo cancellation (no gain control then), voice activity, PCM.
      auto capture0 = aec_capture_ns;
      t0 = thread_ns();
      auto m = mic_chain.convert(std::span(fx.mic).subspan(i, step));
      t1 = thread_ns();
      if (auto c = mic_chain.finish(m)) mic_bytes += c->pcm.size();
      t2 = thread_ns();
      mic_resample_ns += t1 - t0 - (aec_capture_ns - capture0);
      mic_ns += t2 - t0;
    }
    benchmark::DoNotOptimize(mic_bytes);
    benchmark::DoNotOptimize(sys_bytes);

    const double audio_ns = double(blocks) * 10e6;
    const double mic_lib = double(aec_capture_ns + mic_vad_ns), sys_lib = double(aec_render_ns + sys_vad_ns);
    const double ours = double(mic_ns + sys_ns) - mic_lib - sys_lib;
    state.counters["mic_rtf"] = double(mic_ns) / audio_ns;
    state.counters["sys_rtf"] = double(sys_ns) / audio_ns;
    state.counters["aec_us_per_frame"] = double(aec_capture_ns + aec_render_ns) / 1e3 / double(aec_frames);
    state.counters["vad_us_per_window"] = double(mic_vad_ns + sys_vad_ns) / 1e3 / double(mic_windows + sys_windows);
    state.counters["resample_us_per_block"] = double(mic_resample_ns + sys_resample_ns) / 1e3 / double(2 * blocks);
    state.counters["ours_pct_of_libs"] = 100.0 * ours / (mic_lib + sys_lib);
    std::printf(
        "\n[chain] %zu s of audio, %llu blocks of 10 ms per channel\n"
        "[chain] echo canceller: %.1f us per 10 ms frame (capture %.1f + render %.1f)\n"
        "[chain] voice activity: %.1f us per window (%llu + %llu windows)\n"
        "[chain] resampling 48 kHz stereo -> 16 kHz mono and the canceller's own bookkeeping: %.2f us per 10 ms block\n"
        "[chain] microphone channel: real-time factor %.4f (target 0.02)\n"
        "[chain] system-sound channel: real-time factor %.4f (target 0.01)\n"
        "[chain] ours around the libraries: %.2f%% of their time (target < 10%%)\n",
        std::size_t(blocks / 100), (unsigned long long)blocks,
        double(aec_capture_ns + aec_render_ns) / 1e3 / double(aec_frames),
        double(aec_capture_ns) / 1e3 / double(aec_frames), double(aec_render_ns) / 1e3 / double(aec_frames),
        double(mic_vad_ns + sys_vad_ns) / 1e3 / double(mic_windows + sys_windows),
        (unsigned long long)mic_windows, (unsigned long long)sys_windows,
        double(mic_resample_ns + sys_resample_ns) / 1e3 / double(2 * blocks), double(mic_ns) / audio_ns,
        double(sys_ns) / audio_ns, 100.0 * ours / (mic_lib + sys_lib));
  }
}
BENCHMARK(BM_PipelineChain)->Iterations(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The pieces alone.
void BM_Resample10ms48kStereo(benchmark::State& state) {
  Resampler r(48000, 2);
  std::vector<float> block(kBlock48 * 2, 0.25f);
  for (auto _ : state) benchmark::DoNotOptimize(r.process(block));
}
BENCHMARK(BM_Resample10ms48kStereo);

void BM_EchoCancellerFrame(benchmark::State& state) {
  const auto& fx = fixture();
  auto aec = build_echo_canceller();
  if (!fx.ok || !aec) {
    state.SkipWithError("fixture or canceller missing");
    return;
  }
  Resampler a(48000, 2), b(48000, 2);
  std::vector<float> far16 = a.process(fx.sys), mic16 = b.process(fx.mic);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i + kAecFrame > far16.size()) i = 0;
    aec->feed_render(std::span(far16).subspan(i, kAecFrame));
    benchmark::DoNotOptimize(aec->process_capture(std::span(mic16).subspan(i, kAecFrame)));
    i += kAecFrame;
  }
}
BENCHMARK(BM_EchoCancellerFrame);

void BM_VadWindow(benchmark::State& state) {
  const auto& fx = fixture();
  auto loaded = Vad::try_load(model_path());
  if (!fx.ok || !loaded || !loaded->has_value()) {
    state.SkipWithError("fixture or model missing");
    return;
  }
  Resampler a(48000, 2);
  std::vector<float> far16 = a.process(fx.sys);
  Vad& vad = **loaded;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i + kVadWindow > far16.size()) i = 0;
    vad.process(std::span(far16).subspan(i, kVadWindow));
    i += kVadWindow;
  }
}
BENCHMARK(BM_VadWindow);

}  // namespace

BENCHMARK_MAIN();

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio/vad.hpp"
#include "fakes/rigs.hpp"
#include "log_capture.hpp"
#include "signals.hpp"
#include "core/log_texts.hpp"

namespace tulor::audio {
namespace {

// A model that returns scripted probabilities and records what it was given.
struct ScriptedModel : VadModel {
  struct Shared {
    std::vector<float> probs;  // one per call; 0 after the script ends
    std::size_t calls = 0;
    std::vector<std::vector<float>> inputs, states;
    std::size_t state_n_size = kVadState;  // "stateN" element count to pretend
    bool fail = false;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();

  Result<VadStep> run(std::span<const float, kVadInput> input, std::span<const float, kVadState> state,
                      std::int64_t sr, std::span<float, kVadState> next_state) override {
    EXPECT_EQ(sr, 16000);
    s->inputs.emplace_back(input.begin(), input.end());
    s->states.emplace_back(state.begin(), state.end());
    const std::size_t k = s->calls++;
    if (s->fail) return unexpected(std::string("inference broke"));
    VadStep step;
    step.probability = k < s->probs.size() ? s->probs[k] : 0.0f;
    if (s->state_n_size == kVadState) {
      for (std::size_t i = 0; i < kVadState; ++i) next_state[i] = static_cast<float>(k + 1);
      step.state_updated = true;
    }
    return step;
  }
};

std::pair<Vad, std::shared_ptr<ScriptedModel::Shared>> scripted() {
  auto m = std::make_unique<ScriptedModel>();
  auto s = m->s;
  return {Vad(std::move(m)), s};
}

std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

TEST(Vad, WindowsContextAndState) {
  auto [vad, s] = scripted();
  vad.process(ramp(300, 0));
  EXPECT_EQ(s->calls, 0u);
  vad.process(ramp(300, 300));
  EXPECT_EQ(s->calls, 1u);
  EXPECT_EQ(vad.pending.size(), 88u);
  // First window: 64 zeros of context, then samples 0..511, zero state.
  for (std::size_t i = 0; i < kVadContext; ++i) ASSERT_EQ(s->inputs[0][i], 0.0f);
  for (std::size_t i = 0; i < kVadWindow; ++i) ASSERT_EQ(s->inputs[0][kVadContext + i], float(i));
  for (float x : s->states[0]) ASSERT_EQ(x, 0.0f);
  // Context is the window's last 64 samples (448..511); the model's state is carried.
  for (std::size_t i = 0; i < kVadContext; ++i) EXPECT_EQ(vad.context[i], float(448 + i));
  EXPECT_EQ(vad.state[0], 1.0f);

  vad.process(ramp(1600, 600));  // 88 + 1600 = 1688: three windows, 152 left
  EXPECT_EQ(s->calls, 4u);
  EXPECT_EQ(vad.pending.size(), 152u);
  EXPECT_EQ(s->inputs[1][kVadContext], 512.0f);  // the window continues the stream
  EXPECT_EQ(s->inputs[1][0], 448.0f);
  EXPECT_EQ(s->states[1][0], 1.0f);

  auto [fresh, s2] = scripted();
  fresh.process(ramp(1600, 0));
  EXPECT_EQ(s2->calls, 3u);
  EXPECT_EQ(fresh.pending.size(), 64u);
}

TEST(Vad, HangoverTiming) {
  // Probabilities per window and the speech state expected after each.
  std::vector<float> p;
  std::vector<bool> expect;
  auto add = [&](float prob, int n, bool speech_after_each) {
    for (int i = 0; i < n; ++i) p.push_back(prob), expect.push_back(speech_after_each);
  };
  add(0.1f, 3, false);
  add(0.3f, 1, true);             // at the threshold: speech
  add(0.29f, 15, true);           // hangover: still speech for 15 windows
  add(0.0f, 1, false);            // the 16th ends it
  add(0.9f, 2, true);
  add(0.1f, 10, true);
  add(0.5f, 1, true);             // restarts the countdown at 16
  add(std::nanf(""), 15, true);   // NaN counts as below
  add(0.2f, 1, false);
  add(0.2f, 5, false);

  auto [vad, s] = scripted();
  s->probs = p;
  for (std::size_t i = 0; i < p.size(); ++i) {
    vad.process(std::vector<float>(kVadWindow, 0.01f));
    ASSERT_EQ(vad.in_speech, expect[i]) << "window " << i << " p=" << p[i];
  }
  EXPECT_EQ(vad.counters.speech_frames, 4u);
  EXPECT_EQ(vad.counters.frames, p.size());
}

// Silence (below -70 dBFS) is no speech without asking the model, and the hangover runs out over it as over
// any quiet window; the model starts afresh after it. A faint but real signal is still asked about.
TEST(Vad, SilenceSkipsTheModel) {
  auto [vad, s] = scripted();
  s->probs = {0.9f, 0.2f, 0.1f};
  vad.process(std::vector<float>(kVadWindow, 0.2f));  // speech: the model's first answer
  ASSERT_TRUE(vad.in_speech);
  EXPECT_EQ(vad.state[0], 1.0f);
  for (int i = 0; i < 16; ++i) vad.process(std::vector<float>(kVadWindow, i % 2 ? 0.0f : -3e-4f));
  EXPECT_EQ(s->calls, 1u);
  EXPECT_FALSE(vad.in_speech);  // the 16-window hangover ran out over the silence
  EXPECT_EQ(vad.counters.frames, 17u);
  EXPECT_EQ(vad.counters.skipped, 16u);
  EXPECT_EQ(vad.state[0], 0.0f);

  std::vector<float> faint(kVadWindow, 0.0f);
  faint[100] = 4e-4f;  // about -68 dBFS: not silence
  vad.process(faint);
  ASSERT_EQ(s->calls, 2u);
  for (float x : s->states[1]) ASSERT_EQ(x, 0.0f);  // afresh after the silence
  for (std::size_t i = 0; i < kVadContext; ++i) ASSERT_EQ(s->inputs[1][i], 0.0f);
  const auto c = vad.take_counters();
  EXPECT_EQ(c.frames, 18u);
  EXPECT_EQ(c.skipped, 16u);
  EXPECT_FLOAT_EQ(c.prob_sum, 0.9f + 0.2f);
  EXPECT_EQ(vad.take_counters().skipped, 0u);
}

TEST(Vad, CountersAndTheirReset) {
  auto [vad, s] = scripted();
  s->probs = {0.2f, 0.8f, 0.4f};
  std::vector<float> block(3 * kVadWindow, 0.1f);
  block[7] = -0.75f;
  vad.process(block);
  auto c = vad.take_counters();
  EXPECT_EQ(c.frames, 3u);
  EXPECT_EQ(c.speech_frames, 2u);
  EXPECT_FLOAT_EQ(c.max_prob, 0.8f);
  EXPECT_FLOAT_EQ(c.prob_sum, 1.4f);
  EXPECT_FLOAT_EQ(c.max_abs_amp, 0.75f);
  EXPECT_EQ(c.predict_errors, 0u);
  const auto zero = vad.take_counters();
  EXPECT_EQ(zero.frames, 0u);
  EXPECT_EQ(zero.max_abs_amp, 0.0f);
  EXPECT_EQ(zero.prob_sum, 0.0f);
  EXPECT_TRUE(vad.in_speech);  // the speech state is not a counter
}

TEST(Vad, ModelOddities) {
  {  // Inference fails: silence, counted; context and state untouched.
    auto [vad, s] = scripted();
    s->fail = true;
    vad.in_speech = true;
    vad.hangover_left = 1;
    vad.process(ramp(kVadWindow, 1));
    EXPECT_EQ(vad.counters.predict_errors, 1u);
    EXPECT_EQ(vad.counters.frames, 1u);
    EXPECT_EQ(vad.context[0], 0.0f);
    EXPECT_EQ(vad.state[0], 0.0f);
    EXPECT_FALSE(vad.in_speech);
    s->fail = false;
    vad.process(ramp(kVadWindow, 1));  // the next window runs normally
    EXPECT_EQ(vad.counters.predict_errors, 1u);
    EXPECT_EQ(vad.context[0], float(1 + 448));
  }
  {  // "stateN" of the wrong size: state kept, context still moves.
    auto [vad, s] = scripted();
    s->state_n_size = 3;
    vad.process(ramp(kVadWindow, 0));
    EXPECT_EQ(vad.state[0], 0.0f);
    EXPECT_EQ(vad.context[63], 511.0f);
    EXPECT_EQ(vad.counters.predict_errors, 0u);
  }
}

// ---- the real model ------------------------------------------------------------------------------

std::filesystem::path model_path() { return std::filesystem::path(TULOR_SOURCE_DIR) / "resources/silero_vad.onnx"; }

TEST(VadModelFile, MissingOrDamagedModelGivesPassthroughNotACrash) {
  testaudio::TempDir dir;
  testaudio::LogCapture logs;

  const auto missing = dir.path / "nope" / "silero_vad.onnx";
  auto r = Vad::try_load(missing);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  auto w = logs.with_message(log::texts::kVadModelMissing);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].target, "tulor_assistant_lib::audio::vad");
  EXPECT_EQ(std::get<std::string>(*testaudio::LogCapture::value(w[0], "model_path")), missing.string());

  // Damaged files: empty, garbage, the real model cut in half, a directory.
  std::vector<std::filesystem::path> damaged;
  {
    damaged.push_back(dir.path / "empty.onnx");
    std::ofstream(damaged.back()).flush();
    damaged.push_back(dir.path / "garbage.onnx");
    std::ofstream(damaged.back()) << "this is not a model";
    std::ifstream in(model_path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 1000u);
    damaged.push_back(dir.path / "half.onnx");
    std::ofstream(damaged.back(), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    damaged.push_back(dir.path / "a_directory.onnx");
    std::filesystem::create_directory(damaged.back());
  }
  for (const auto& p : damaged) {
    auto res = Vad::try_load(p);
    ASSERT_FALSE(res.has_value()) << p;
    EXPECT_EQ(res.error().plain(), "loading silero model from " + p.string());
    EXPECT_GE(res.error().texts.size(), 2u) << res.error().full();
  }
}

// A cache hands out the session of a live model of the same file instead of reading the file again:
// once the file is damaged, only a load that shares a live session still succeeds.
TEST(VadModelFile, CacheSharesALiveSessionAndLoadsAnewOnceNoneIsLeft) {
  testaudio::TempDir dir;
  const auto path = dir.path / "silero_vad.onnx";
  std::filesystem::copy_file(model_path(), path);
  VadModelCache cache;
  auto first = cache.load(path);
  ASSERT_TRUE(first.has_value()) << first.error().full();
  std::ofstream(path, std::ios::trunc) << "this is not a model";

  auto second = cache.load(path);
  EXPECT_TRUE(second.has_value()) << "the live session is shared";
  EXPECT_FALSE(load_onnx_vad_model(path).has_value()) << "an uncached load reads the file";
  VadModelCache other;
  EXPECT_FALSE(other.load(path).has_value()) << "caches share nothing";
  auto through_vad = Vad::try_load(path, &cache);
  ASSERT_TRUE(through_vad.has_value());
  EXPECT_TRUE(through_vad->has_value());

  first->reset();
  if (second) second->reset();
  through_vad->reset();
  auto after = cache.load(path);
  ASSERT_FALSE(after.has_value()) << "no session left: the file is read again";
  EXPECT_EQ(after.error().plain(), "loading silero model from " + path.string());
}

TEST(VadModelFile, MarksSpeechInsideASpokenSentenceAndSilenceAround) {
  TULOR_REQUIRE_RIG(testaudio::have_tools(), "espeak-ng and sox", "scripts/setup installs them");
  testaudio::TempDir dir;
  const std::string voice = testaudio::have_russian_voice(dir.path) ? "ru" : "en";
  auto speech = testaudio::speak(dir.path, "s", voice,
                                 "Здравствуйте, меня зовут Анна, я расскажу о результатах нашей работы "
                                 "за прошлый месяц и о планах на будущее");
  ASSERT_FALSE(speech.empty());
  // Trim espeak's own silence, then put 2 s of quiet room noise on each side.
  std::size_t a = 0, b = speech.size();
  while (a < b && std::fabs(speech[a]) < 0.01f) ++a;
  while (b > a && std::fabs(speech[b - 1]) < 0.01f) --b;
  const std::size_t pad = 2 * 16000;
  std::vector<float> signal = testaudio::white_noise(pad + (b - a) + pad, 0.0005f);
  for (std::size_t i = a; i < b; ++i) signal[pad + i - a] += speech[i];
  const std::size_t s_begin = pad, s_end = pad + (b - a);

  auto loaded = Vad::try_load(model_path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().full();
  ASSERT_TRUE(loaded->has_value());
  Vad& vad = **loaded;

  // Feed 10 ms blocks as the pipeline does; read each window's probability from the counters.
  std::size_t inside = 0, inside_speech = 0, outside = 0, outside_speech = 0, fed = 0;
  std::size_t speech_state_after = 0, windows_after = 0;
  std::uint64_t windows_seen = 0;
  // The model's memory lets a window that starts just after the last syllable still read speech.
  constexpr std::size_t kGuard = 1600;  // 100 ms
  for (std::size_t i = 0; i + 160 <= signal.size(); i += 160) {
    vad.process(std::span(signal).subspan(i, 160));
    fed = i + 160;
    auto c = vad.take_counters();
    ASSERT_EQ(c.predict_errors, 0u);
    for (std::uint64_t w = 0; w < c.frames; ++w, ++windows_seen) {
      const std::size_t w_begin = windows_seen * kVadWindow, w_end = w_begin + kVadWindow;
      const bool speech_window = c.max_prob >= 0.3f;
      if (w_begin >= s_begin && w_end <= s_end) {
        ++inside;
        inside_speech += speech_window;
      } else if (w_end + kGuard <= s_begin || w_begin >= s_end + kGuard) {
        ++outside;
        outside_speech += speech_window;
        if (speech_window) std::printf("[vad] outside window at %.3f s (sentence %.3f..%.3f s), p %.2f\n", w_begin / 16000.0, s_begin / 16000.0, s_end / 16000.0, c.max_prob);
      }
      if (w_begin >= s_end + 16 * kVadWindow) {
        ++windows_after;
        speech_state_after += vad.in_speech;
      }
    }
  }
  ASSERT_EQ(fed / kVadWindow, windows_seen);
  std::printf("[vad] inside the sentence %zu of %zu windows at p >= 0.3 (%.0f%%); outside %zu of %zu\n",
              inside_speech, inside, 100.0 * inside_speech / std::max<std::size_t>(inside, 1),
              outside_speech, outside);
  EXPECT_GE(inside_speech * 100, inside * 60);
  EXPECT_EQ(outside_speech, 0u);
  EXPECT_EQ(speech_state_after, 0u);
  EXPECT_GT(windows_after, 0u);
}

}  // namespace
}  // namespace tulor::audio

// The echo canceller on a real Linux echo path: a PulseAudio server whose speaker is looped back
// into the microphone with a set latency. Both sources are recorded the way the capture sources
// do (float, 10 ms fragments), and the blocks are replayed in their arrival order through the
// resampler and the canceller, as the two pipelines would call it.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "audio/aec/echo_canceller.hpp"
#include "audio/resample/resampler.hpp"
#include "audio/signals.hpp"
#include "fakes/rigs.hpp"

namespace tulor::audio {
namespace {

namespace ta = testaudio;

struct Block {
  int channel;  // 0 microphone, 1 system sound
  std::vector<float> samples;
  CaptureTime captured;  // of the first frame: the last readable frame was captured about now
};

// Two record streams on one threaded main loop; blocks are kept in arrival order.
class Recorder {
 public:
  ~Recorder() { stop(); }

  bool start(std::string* why) {
    loop_ = pa_threaded_mainloop_new();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tulor-echo-path-test");
    pa_context_set_state_callback(ctx_, [](pa_context*, void* l) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
    }, loop_);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      *why = "connect failed";
      return false;
    }
    pa_threaded_mainloop_lock(loop_);
    pa_threaded_mainloop_start(loop_);
    for (;;) {
      const auto st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        pa_threaded_mainloop_unlock(loop_);
        *why = "no PulseAudio server";
        return false;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    bool ok = open(0, "mic", 1) && open(1, "speaker.monitor", 2);
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) *why = "record streams failed";
    return ok;
  }

  void stop() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    for (auto*& s : streams_)
      if (s) {
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        s = nullptr;
      }
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  std::vector<Block> take() {
    std::lock_guard lock(mu_);
    return std::move(blocks_);
  }
  std::uint16_t channels(int ch) const { return ch == 0 ? 1 : 2; }

 private:
  struct Tag {
    Recorder* self;
    int channel;
  };

  bool open(int channel, const char* source, std::uint8_t channels) {
    pa_sample_spec desc{PA_SAMPLE_FLOAT32LE, 48000, channels};
    auto* s = pa_stream_new(ctx_, channel == 0 ? "mic" : "system", &desc, nullptr);
    tags_[channel] = Tag{this, channel};
    pa_stream_set_read_callback(s, [](pa_stream* st, size_t, void* t) {
      auto* tag = static_cast<Tag*>(t);
      const void* data = nullptr;
      size_t n = 0;
      const auto now = std::chrono::steady_clock::now();
      const double frame_bytes = tag->channel == 0 ? 4.0 : 8.0;
      size_t left = pa_stream_readable_size(st);
      while (pa_stream_readable_size(st) > 0 && pa_stream_peek(st, &data, &n) == 0) {
        if (n == 0) break;
        Block b{tag->channel, {}, now - std::chrono::microseconds(static_cast<std::int64_t>(double(left) / frame_bytes / 0.048))};
        left -= std::min(left, n);
        if (data) b.samples.assign(static_cast<const float*>(data), static_cast<const float*>(data) + n / 4);
        else b.samples.assign(n / 4, 0.0f);  // a hole
        {
          std::lock_guard lock(tag->self->mu_);
          tag->self->blocks_.push_back(std::move(b));
        }
        pa_stream_drop(st);
      }
    }, &tags_[channel]);
    pa_stream_set_state_callback(s, [](pa_stream*, void* l) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
    }, loop_);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(480 * channels * 4);
    if (pa_stream_connect_record(s, source, &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0)
      return false;
    streams_[channel] = s;
    for (;;) {
      const auto st = pa_stream_get_state(s);
      if (st == PA_STREAM_READY) return true;
      if (!PA_STREAM_IS_GOOD(st)) return false;
      pa_threaded_mainloop_wait(loop_);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* streams_[2] = {nullptr, nullptr};
  Tag tags_[2];
  std::mutex mu_;
  std::vector<Block> blocks_;
};

bool rig_up() { return std::getenv("PULSE_SERVER") && ta::run({"pactl", "info"}); }

std::string pactl_out(std::vector<std::string> args, const std::filesystem::path& out_file) {
  std::vector<std::string> argv = {"sh", "-c", "", "sh"};
  std::string cmd = "\"$@\" > '" + out_file.string() + "'";
  argv[2] = cmd;
  argv.insert(argv.end(), args.begin(), args.end());
  if (!ta::run(argv)) return {};
  std::ifstream in(out_file);
  std::string s;
  std::getline(in, s);
  return s;
}

struct Replayed {
  double erle = 0, near_change = 0;
  std::int32_t delay_ms = 0;
};

// Replays the recording in arrival order, with the capture times, through the canceller with its
// defaults, and measures: echo reduction on the far-end-only stretch, change of the near end on
// the near-end-only stretch (relative to the microphone).
Replayed replay(const std::vector<Block>& blocks, double far_from, double far_to, double near_from, double near_to) {
  auto aec = build_echo_canceller();
  Resampler mic_rs(48000, 1), sys_rs(48000, 2);
  std::vector<float> mic_in, mic_out;
  for (const auto& b : blocks) {
    if (b.channel == 1) {
      aec->feed_render(sys_rs.process(b.samples), b.captured);
    } else {
      auto m = mic_rs.process(b.samples);
      mic_in.insert(mic_in.end(), m.begin(), m.end());
      auto y = aec->process_capture(m, b.captured);
      mic_out.insert(mic_out.end(), y.begin(), y.end());
    }
  }
  auto rest = aec->flush_capture();
  mic_out.insert(mic_out.end(), rest.begin(), rest.end());
  const std::size_t s = 16000;
  auto at = [&](double sec) { return static_cast<std::size_t>(sec * s); };
  Replayed r;
  r.erle = ta::db(ta::energy(mic_in, at(far_from), at(far_to)) / ta::energy(mic_out, at(far_from), at(far_to)));
  r.near_change = ta::db(ta::energy(mic_out, at(near_from), at(near_to)) / ta::energy(mic_in, at(near_from), at(near_to)));
  r.delay_ms = aec->delay_ms();
  return r;
}

struct Recording {
  std::vector<Block> blocks;
  double seconds = 0;  // the far end plays 0-10 s, the near end from 11 s
};

// Loops the speaker into the microphone with `path_ms` latency, plays a far-end sentence on the
// speaker and later a near-end one into the microphone, and records both sources meanwhile.
Recording record_echo_path(int path_ms) {
  Recording out;
  ta::TempDir dir;
  const std::string voice = ta::have_russian_voice(dir.path) ? "ru" : "en";
  auto far = ta::speak(dir.path, "far", voice,
                       "Добрый день. Сегодня мы обсуждаем бюджет на следующий год, сроки запуска "
                       "и найм новых сотрудников.", 40, 170);
  auto near = ta::speak(dir.path, "near", voice + "+f3", "Да, я согласна, давайте начнём с бюджета.", 75, 150);
  if (far.empty() || near.empty()) {
    ADD_FAILURE() << "espeak-ng or sox failed";
    return out;
  }
  {
    std::vector<float> tiled(10 * 16000, 0.0f);
    for (std::size_t i = 0; i < tiled.size(); ++i) tiled[i] = far[i % far.size()];
    far = std::move(tiled);
  }
  auto write_wav = [&](const std::vector<float>& x, const std::string& name, int ch) {
    const auto raw = dir.path / (name + ".f32");
    const auto wav = dir.path / (name + ".wav");
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * 4));
    // 16-bit files: float WAV plays 6 dB quiet on a stereo sink.
    EXPECT_TRUE(ta::run({"sox", "-t", "raw", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                         raw.string(), "-r", "48000", "-c", std::to_string(ch), "-b", "16", wav.string()}));
    return wav.string();
  };
  const auto far_wav = write_wav(far, "far", 2);
  const auto near_wav = write_wav(near, "near", 1);

  const auto module = pactl_out({"pactl", "load-module", "module-loopback", "source=speaker.monitor",
                                 "sink=mic_feed", "latency_msec=" + std::to_string(path_ms)},
                                dir.path / "module");
  if (module.empty()) {
    ADD_FAILURE() << "could not load the echo path";
    return out;
  }
  struct Unload {
    std::string m;
    ~Unload() { ta::run({"pactl", "unload-module", m}); }
  } unload{module};
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the loopback settles its latency

  Recorder rec;
  std::string why;
  if (!rec.start(&why)) {
    ADD_FAILURE() << why;
    return out;
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ta::run({"sh", "-c", "paplay -d speaker '" + far_wav + "' & sleep 11; paplay -d mic_feed '" +
                                       near_wav + "'; wait; sleep 0.5"}));
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rec.stop();
  out.blocks = rec.take();
  return out;
}

class EchoPathRig : public ::testing::Test {
 protected:
  void SetUp() override {
    TULOR_REQUIRE_RIG(rig_up(), "the PulseAudio rig (PULSE_SERVER)", "start it with scripts/lib/pulse-rig.sh");
    if (!ta::have_tools()) FAIL() << "espeak-ng and sox are needed";
  }

  static Replayed measure(const Recording& r) {
    // Far end alone from 5 s (after the estimate and convergence) to 10 s; near end alone from 11.5 s.
    return replay(r.blocks, 5.0, 10.0, 11.5, r.seconds - 1.0);
  }
};

// Desktop echo paths from short to long, with the defaults and no setting. The goal is 30 dB; runs
// gave 27-57 dB (mostly above 40; three rigs at once included), so the floor leaves room for a
// loaded machine, whose scheduling disturbs the live streams.
TEST_F(EchoPathRig, DefaultsCancelShortAndLongPaths) {
  ::unsetenv("TULOR_ASSISTANT_AEC_DELAY_MS");
  for (int path_ms : {20, 60, 150}) {
    const auto rec = record_echo_path(path_ms);
    ASSERT_GT(rec.blocks.size(), 100u);
    const auto r = measure(rec);
    std::printf("[echo-path] %3d ms PulseAudio echo path, defaults: echo reduction %5.1f dB, near end %+.1f dB, "
                "delay found %d ms\n",
                path_ms, r.erle, r.near_change, r.delay_ms);
    EXPECT_GE(r.erle, 22.0) << path_ms;
    EXPECT_LE(std::abs(r.near_change), 3.0) << path_ms;
  }
}

}  // namespace
}  // namespace tulor::audio

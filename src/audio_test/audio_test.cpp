/*
 * Runs the sound check and the test chime, each ended by a stop, a time limit or a failure.
 * start_audio_level_test claims the shared sound_check state before it opens the source, then
 * attaches the source's stop sender and detaches the meter coroutine, which turns sample blocks
 * into levels. play_test_chime leaves playback to a thread of its own and waits just for its start
 * or failure text. A check can be replaced while it is starting or ending, so the stop token of
 * its meter also identifies it: a starting or ending check clears or fills level_test after
 * matching that token. Locks go in the order capture, dictation, sound_check.
 */
#include "audio_test/audio_test.hpp"
#include "app/services.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <system_error>
#include <thread>
#include <variant>

#include "audio/mic_capture.hpp"
#include "audio/loopback_capture.hpp"
#include "core/log.hpp"
#include "cmd/commands.hpp"
#include "events/events.hpp"
#include "platform/audio/audio_system.hpp"
#include "core/log_texts.hpp"

namespace tulor::audio_test {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::audio_test";
constexpr const char* kMeetingRunning = "Идёт встреча. Остановите её, чтобы проверить звук.";
constexpr const char* kDictationBusy = "Сначала остановите диктовку вопроса.";
namespace pa = platform::audio;

// Resetting the sender makes a second call do nothing; it is also empty while a check has claimed
// its place but not yet opened its source.
void stop_source(std::optional<StopSender>& tx) {
  if (!tx) return;
  tx->request_stop();
  tx.reset();
}

awaitable<void> run_level_meter(app::AppStatePtr state, StopReceiver stop, Receiver<audio::SampleBlock> rx, std::string kind,
                                Timing t) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = std::chrono::steady_clock::now();
  auto next_tick = start;  // the first tick is due at once
  asio::steady_timer timer(co_await asio::this_coro::executor);
  float hold = 0.0f;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() - start <= t.meter_limit) {
    timer.expires_at(next_tick);
    // The first of the three to finish wins and the others are cancelled: index 0 is a block, 1
    // the tick, 2 the stop.
    auto r = co_await (rx.wait(use_awaitable) || timer.async_wait(use_awaitable) || stop.wait());
    if (r.index() == 2) break;  // stopped
    if (r.index() == 0) {
      auto& block = std::get<0>(r);
      if (!block) break;  // the source ended
      double sum = 0;
      for (float v : *block) sum += static_cast<double>(v) * v;
      const float rms = block->empty() ? 0.0f : static_cast<float>(std::sqrt(sum / block->size()));
      // Keeps the loudest block RMS since the last tick, so a short sound between two ticks still
      // shows in the next level.
      hold = std::max(hold, rms);
    } else {
      next_tick += t.meter_tick;  // missed ticks come in a burst
      emit_audio_test_level(*state, kind, level_of(hold), false);
      hold = 0.0f;
    }
  }
  // Sent on every normal way out of the loop (stop, limit, end of source), so the listener gets a
  // closing zero with done set.
  emit_audio_test_level(*state, kind, 0.0f, true);
  std::optional<StopSender> tx;
  {
    auto g = state->sound_check.lock();
    // A newer check may have taken the place by now; its token differs, and its entry must stay.
    // If stop_audio_tests cleared the entry, the source was stopped there and tx stays empty.
    if (g->level_test && g->level_test->meter.stops(stop)) {
      tx = std::move(g->level_test->source);
      g->level_test.reset();
    }
  }
  stop_source(tx);
}

using ChimeResult = std::variant<std::monostate, std::string>;  // success or the failure text

// Blocks its thread until a stop or the limit. One result is sent, a failure text or success, and
// play_test_chime waits for it.
void chime_thread(std::shared_ptr<pa::AudioSystem> sys, std::optional<std::string> device, StopReceiver stop,
                  StopSender on_error, Sender<ChimeResult> result, std::chrono::milliseconds limit) {
  auto fail = [&](std::string text) { result.try_send(ChimeResult(std::move(text))); };
  std::optional<pa::DeviceDesc> out;
  if (device) {
    auto list = sys->outputs();
    if (!list) return fail("устройства вывода недоступны: " + list.error());
    for (auto& d : *list) {
      // The first output with that name and at least one channel wins; without a match the default
      // output is used, so a device that was unplugged still gives a sound.
      if (d.channels > 0 && d.name == *device) {
        out = d;
        break;
      }
    }
    if (!out) log::warn(kTarget, log::texts::kChimeDeviceNotFound, {{"name", *device}});
  }
  if (!out) {
    auto def = sys->default_output();
    if (!def) return fail("конфиг вывода: " + def.error());
    if (!*def) return fail("в системе нет устройств вывода звука");
    out = **def;
  }
  // The renderer divides by the rate and steps by the channel count, so neither may be zero.
  if (out->rate == 0 || out->channels == 0)
    return fail("конфиг вывода: rate=" + std::to_string(out->rate) + ", ch=" + std::to_string(out->channels));
  auto renderer = std::make_shared<ChimeRenderer>(out->rate, out->channels);
  // A clone of the sender kept in chime_stop: a playback error ends the wait below just as a
  // requested stop does.
  auto error_stop = std::make_shared<StopSender>(std::move(on_error));
  auto stream = sys->play(
      *out, [renderer](std::span<float> buf) { renderer->render(buf); },
      [error_stop](const std::string& reason) {
        log::warn(kTarget, log::texts::kChimeStreamError, {{"error", reason}});
        error_stop->request_stop();
      });
  if (!stream) return fail("поток вывода: " + stream.error());
  // Reported before the wait, so the command returns while the melody is still playing.
  result.try_send(ChimeResult(std::monostate{}));
  result.close();
  (void)stop.wait_blocking(limit);
  stream->reset();
}
}  // namespace

// Maps -60..-6 dBFS to 0..1. A hold of 0.1 is -20 dB, so (-20 + 60) / 54 gives about 0.74.
float level_of(float hold) {
  if (hold <= 1e-6f) return 0.0f;
  const float l = (20.0f * std::log10(hold) + 60.0f) / 54.0f;
  return std::clamp(l, 0.0f, 1.0f);
}

// Goes through text because widening 0.1f directly to double would print as 0.10000000149011612;
// the shortest digits "0.1" parse to the double that prints as 0.1.
OJson float_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest digits that read back as this float
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

void emit_audio_test_level(const app::AppState& state, const std::string& kind, float level, bool done) {
  OJson p = OJson::object();
  p["kind"] = kind;
  p["level"] = float_json(level);
  p["done"] = done;
  // A failed emit is logged and dropped, so the meter goes on and still reaches its clean-up.
  try {
    state.events.emit("audio-test-level", p);
  } catch (const std::exception& e) {
    log::warn(kTarget, "audio_test: emit failed", {{"kind", kind}, {"done", done}, {"error", e.what()}});
  }
}

void stop_audio_tests(app::SoundCheckFields& f) {
  if (f.level_test) {
    f.level_test->meter.request_stop();
    stop_source(f.level_test->source);
    // Clearing the entry also tells a check that is still starting that it lost its place: it
    // finds no matching token and stops its new source itself.
    f.level_test.reset();
  }
  if (f.chime_stop) {
    f.chime_stop->request_stop();
    f.chime_stop.reset();
  }
}

awaitable<void> start_audio_level_test(app::AppStatePtr state, std::shared_ptr<pa::AudioSystem> sys, std::string kind,
                                       std::optional<std::string> device, Timing timing) {
  pa::given(sys, "start_audio_level_test");
  auto meter_stops = make_stop();
  // Kept by this coroutine to recognise its own claim later; the sender goes into the shared
  // state.
  StopReceiver meter_stop = std::move(meter_stops.second);
  {
    // Locked in the order of app_state.hpp: no meeting or dictation can claim the microphone between
    // the checks and the claim.
    auto capture = state->capture.lock();
    auto dictation = state->dictation.lock();
    auto g = state->sound_check.lock();
    if (capture->status.running) throw cmd::CommandError(kMeetingRunning);
    if (dictation->phase != app::AskDictationState::Phase::Idle) throw cmd::CommandError(kDictationBusy);
    stop_audio_tests(*g);
    // The claim is made before the source exists, hence the empty source; it is filled in once the
    // capture has started.
    g->level_test = app::LevelTest{std::move(meter_stops.first), std::nullopt};
  }
  // A check that never started holds nothing: its token goes, or question dictation stays refused.
  auto refuse = [&](std::string text) {
    {
      auto g = state->sound_check.lock();
      // Removes just this call's claim; one made by a later check carries another token.
      if (g->level_test && g->level_test->meter.stops(meter_stop)) g->level_test.reset();
    }
    return cmd::CommandError(std::move(text));
  };
  StopSender stop_tx;
  Receiver<audio::SampleBlock> frames;
  if (kind == "system") {
    auto lc = audio::LoopbackCapture::start(sys, timing.loopback);
    if (!lc) throw refuse("захват системного звука не запустился: " + lc.error().plain());
    log::info(kTarget, "audio test: loopback capture started", {{"device", lc->device_name}});
    stop_tx = std::move(lc->stop_tx);
    frames = std::move(lc->frames_rx);
  } else if (kind == "mic") {
    auto mc = audio::MicCapture::start(sys, device);
    if (!mc) throw refuse("микрофон не запустился: " + mc.error().plain());
    log::info(kTarget, "audio test: mic capture started", {{"device", mc->device_name}});
    stop_tx = std::move(mc->stop_tx);
    frames = std::move(mc->frames_rx);
  } else {
    throw refuse("неизвестный вид проверки: " + kind);
  }
  // Fetched before the lock is taken, so that no co_await stands inside the locked block.
  const auto here = co_await asio::this_coro::executor;
  {
    auto g = state->sound_check.lock();
    // The capture was opened without the locks, so the claim is checked again before the source is
    // attached.
    if (g->level_test && g->level_test->meter.stops(meter_stop)) {
      g->level_test->source = std::move(stop_tx);
      rt::detach(rt::Runtime::of(here), run_level_meter(state, std::move(meter_stop), std::move(frames), kind, timing), "level meter");
      co_return;
    }
  }
  stop_tx.request_stop();  // a later check or a stop came in meanwhile
}

void stop_audio_level_test(const app::AppStatePtr& state) {
  auto g = state->sound_check.lock();
  stop_audio_tests(*g);
}

awaitable<void> play_test_chime(app::AppStatePtr state, std::shared_ptr<pa::AudioSystem> sys,
                                std::optional<std::string> device, Timing timing) {
  pa::given(sys, "play_test_chime");
  auto chime_stops = make_stop();
  StopSender chime_stop_tx = std::move(chime_stops.first);
  StopReceiver chime_stop = std::move(chime_stops.second);
  // Cloned before the original moves into chime_stop, so both the shared state and the playback
  // error callback can stop the same chime.
  StopSender on_error = chime_stop_tx.clone();
  {
    auto capture = state->capture.lock();
    auto g = state->sound_check.lock();
    if (capture->status.running) throw cmd::CommandError(kMeetingRunning);
    // The earlier chime is asked to stop but not waited for. A running level check is left alone.
    if (g->chime_stop) g->chime_stop->request_stop();
    g->chime_stop = std::move(chime_stop_tx);
  }
  auto [tx, rx] = OneShot<ChimeResult>::make();
  try {
    std::thread t([sys, device, stop = std::move(chime_stop), on_error = std::move(on_error), tx = std::move(tx),
                   limit = timing.chime_limit]() mutable {
      audio::set_current_thread_name("test-chime");
      chime_thread(std::move(sys), device, std::move(stop), std::move(on_error), std::move(tx), limit);
    });
    t.detach();
  } catch (const std::system_error& e) {
    throw cmd::CommandError(std::string("поток чирпа: ") + e.what());
  }
  auto r = co_await rx.wait();
  // No value means the sender went away without reporting a result.
  if (!r) throw cmd::CommandError("тестовый сигнал прервался");
  if (auto* text = std::get_if<std::string>(&*r)) throw cmd::CommandError(*text);
}

// Six notes of 0.22 s make the 1.32 s loop. At t = 1.87 s, p is 0.55, i is 2 and x is 0.5: the
// third note at its full amplitude of 0.12.
float ChimeRenderer::next_sample() {
  constexpr float kNote = 0.22f;
  constexpr float kLoop = 1.32f;
  constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
  const float t = static_cast<float>(n_) / rate_;
  const float p = std::fmod(t, kLoop);
  // Rounding just below the end of the loop could yield 6, one past the last note.
  const int i = std::min(static_cast<int>(p / kNote), 5);
  const float x = std::clamp((p - static_cast<float>(i) * kNote) / kNote, 0.0f, 1.0f);
  // Zero at both ends of a note and 1 in its middle, so the change of frequency falls on silence
  // and does not click.
  const float env = 0.5f - 0.5f * std::cos(kTwoPi * x);
  ++n_;
  return std::sin(kTwoPi * kNotes[i] * t) * 0.12f * env;
}

void ChimeRenderer::render(std::span<float> out) {
  if (out.empty() || channels_ == 0) return;
  // Takes one sample per frame and copies it to its channels, so time advances by frames. An
  // incomplete last frame is left untouched: 5 values with 2 channels fill 4.
  for (std::size_t f = 0; f + channels_ <= out.size(); f += channels_) {
    const float s = next_sample();
    for (std::uint16_t c = 0; c < channels_; ++c) out[f + c] = s;
  }
}

void ChimeRenderer::render_i16(std::span<std::int16_t> out) {
  if (out.empty() || channels_ == 0) return;
  for (std::size_t f = 0; f + channels_ <= out.size(); f += channels_) {
    // The amplitude of 0.12 peaks near 3932, well inside the range; the fraction is cut toward
    // zero.
    const float v = std::clamp(std::trunc(next_sample() * 32767.0f), -32768.0f, 32767.0f);
    for (std::uint16_t c = 0; c < channels_; ++c) out[f + c] = static_cast<std::int16_t>(v);
  }
}

void add_audio_test_commands(cmd::CommandTable& table, const app::Services& services) {
  using namespace tulor::cmd;
  // The bodies copy the audio system pointer and the timings at registration, so they do not refer
  // to services when a command runs later.
  table.add(std::vector<cmd::Command>{
      Command{"start_audio_level_test", {ArgSpec{"kind", ArgType::Text}, ArgSpec{"device", ArgType::Text, true}},
              AsyncBody([audio = services.audio, timing = app::options_or_default(services.audio_test)](
                            CallContext ctx, Args a) -> awaitable<OJson> {
                co_await start_audio_level_test(ctx.state, audio, a.get<std::string>("kind"), a.opt<std::string>("device"),
                                                timing);
                co_return nullptr;
              })},
      Command{"stop_audio_level_test", {}, AsyncBody([](CallContext ctx, Args) -> awaitable<OJson> {
                stop_audio_level_test(ctx.state);
                co_return nullptr;
              })},
      Command{"play_test_chime", {ArgSpec{"device", ArgType::Text, true}},
              AsyncBody([audio = services.audio, timing = app::options_or_default(services.audio_test)](
                            CallContext ctx, Args a) -> awaitable<OJson> {
                co_await play_test_chime(ctx.state, audio, a.opt<std::string>("device"), timing);
                co_return nullptr;
              })},
  });
}

}  // namespace tulor::audio_test

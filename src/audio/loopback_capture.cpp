#include "audio/loopback_capture.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "core/log.hpp"
#include "platform/audio/audio_system.hpp"

namespace tulor::audio {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::audio::loopback";
namespace pa = platform::audio;

struct SetupOk {
  std::string device_name;
  std::uint32_t rate;
  std::uint16_t channels;
};
using SetupReport = std::variant<SetupOk, std::string>;

struct TapShared {
  Sender<SampleBlock> tx;
  std::uint16_t channels = 1;
  std::atomic<int> active{0};       // the stream generation whose blocks are delivered
  std::atomic<int> failed_gen{-1};  // the last generation whose stream failed
  std::atomic<bool> default_changed{false};
  Wakeup wake;  // rung by a failure, a change of the default output and the stop
};

constexpr auto kReplacementGrace = std::chrono::milliseconds(300);
// Without reports of default-output changes, how often a lost stream looks for a replacement.
constexpr auto kLostRecheck = std::chrono::milliseconds(50);

// The server's fallback when no output is left: following it would record silence and hide the loss.
bool is_replacement(const pa::DeviceDesc& d) { return d.id != "auto_null.monitor"; }

using StreamResult = Result<std::unique_ptr<pa::Stream>, std::string>;

// Records until the stop, following the default output: a change of it, or the loss of ours,
// moves the capture to the new default's monitor (in the first monitor's format); a loss without
// a replacement within the grace ends the system sound. `watching`: changes of the default output
// are reported (else a lost stream looks again every kLostRecheck).
template <class Open>
void follow_default_output(pa::AudioSystem& sys, TapShared& shared, const StopReceiver& stop_rx, const pa::DeviceDesc& monitor,
                           StreamResult& stream, bool watching, Open& open) {
  int gen = 0;
  std::string current = monitor.id;
  std::optional<std::chrono::steady_clock::time_point> lost_at;
  stop_rx.wake_on_stop(shared.wake);
  // Sleeps until something rang; while the stream is lost, at most until its grace runs out (and
  // a little each round when no change of the default output is reported).
  auto wait_for_news = [&] {
    if (!lost_at) return shared.wake.wait_blocking();
    auto until = *lost_at + kReplacementGrace;
    if (!watching) until = std::min(until, std::chrono::steady_clock::now() + kLostRecheck);
    (void)shared.wake.wait_blocking_until(until);
  };
  while (true) {
    if (stop_rx.stop_requested()) break;
    const bool lost = shared.failed_gen.load() == gen;
    if (lost && !lost_at) lost_at = std::chrono::steady_clock::now();
    if (!lost && !shared.default_changed.exchange(false)) {
      wait_for_news();
      continue;
    }
    // The default output changed, or ours vanished: follow the new default's monitor.
    auto next = sys.default_output_monitor();
    if (!next || next->id == current || !is_replacement(*next)) {
      // Gone without a replacement (the server names the new default a moment after the
      // device goes): the system sound ends.
      if (lost && std::chrono::steady_clock::now() - *lost_at >= kReplacementGrace) break;
      wait_for_news();
      continue;
    }
    pa::DeviceDesc want = *next;
    want.rate = monitor.rate;
    want.channels = monitor.channels;
    auto moved = open(want, gen + 1);
    if (!moved) {
      log::warn(kTarget, "could not follow the default output", {{"device", next->id}, {"error", moved.error()}});
      if (lost) break;
      wait_for_news();
      continue;
    }
    shared.active.store(gen + 1);
    (*stream).reset();
    stream = std::move(moved);
    ++gen;
    lost_at.reset();
    current = next->id;
    log::info(kTarget, "system sound follows the default output", {{"device", next->id}});
  }
}

void loopback_tap_thread(std::shared_ptr<pa::AudioSystem> sys, StopReceiver stop_rx, Sender<SetupReport> setup_tx, Sender<Unit> teardown_tx,
                         Sender<SampleBlock> frames_tx, std::chrono::milliseconds teardown_pause) {
  auto finish = [&] {
    teardown_tx.try_send(Unit{});
    teardown_tx.close();
    setup_tx.close();
    stop_rx.close();
  };
  auto fail = [&](const ErrorChain& e) {
    frames_tx.close();
    setup_tx.try_send(SetupReport(std::in_place_index<1>, e.full()));
    finish();
  };

  auto monitor = sys->default_output_monitor();
  if (!monitor) return fail(ErrorChain(monitor.error()).context("default output device"));
  if (monitor->rate == 0 || monitor->channels == 0)
    return fail(ErrorChain("monitor reported zero format (rate=" + std::to_string(monitor->rate) +
                           ", ch=" + std::to_string(monitor->channels) + ")"));

  auto shared = std::make_shared<TapShared>();
  shared->tx = std::move(frames_tx);
  shared->channels = monitor->channels;
  // Every stream of this capture records in the first monitor's format (the server converts), so
  // the pipeline's resampler stays right when the default output changes.
  auto open = [&](const pa::DeviceDesc& dev, int gen) {
    auto on_block = [shared, gen](std::span<const float> block) {
      if (shared->active.load() != gen) return;
      auto mono = mix_to_mono(block, shared->channels);
      if (mono.empty()) return;
      mono.captured = pa::delivered_block_time();
      shared->tx.try_send(std::move(mono));  // a slow consumer loses blocks silently
    };
    auto on_failure = [shared, gen](const std::string& reason) {
      log::warn(kTarget, "loopback stream err", {{"error", reason}});
      shared->failed_gen.store(gen);
      shared->wake.ring();
    };
    return sys->record(dev, on_block, on_failure);
  };
  auto stream = open(*monitor, 0);
  if (!stream) {
    shared->tx.close();
    setup_tx.try_send(SetupReport(std::in_place_index<1>, ErrorChain(stream.error()).context("record stream").full()));
    return finish();
  }
  auto watch = sys->watch_server([shared] {
    shared->default_changed.store(true);
    shared->wake.ring();
  });
  if (!watch) log::warn(kTarget, "default output changes are not followed", {{"error", watch.error()}});
  log::info(kTarget, "loopback (PulseAudio monitor) running", {{"rate", monitor->rate}, {"channels", 1}});
  if (setup_tx.try_send(SetupReport(SetupOk{kLoopbackDeviceName, monitor->rate, 1})))
    follow_default_output(*sys, *shared, stop_rx, *monitor, stream, watch.has_value(), open);
  // Teardown: the streams first, so that no callback runs once the queue is closed.
  watch = unexpected(std::string("stopped"));
  stream->reset();
  shared->tx.close();
  std::this_thread::sleep_for(teardown_pause);
  log::info(kTarget, "loopback stopped");
  finish();
}
}  // namespace

SampleBlock mix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
  if (channels == 0) return {};
  const std::size_t frames = interleaved.size() / channels;
  SampleBlock out(frames);
  for (std::size_t k = 0; k < frames; ++k) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels; ++c) sum += interleaved[k * channels + c];
    out[k] = sum / static_cast<float>(channels);
  }
  return out;
}

Result<LoopbackCapture, ErrorChain> LoopbackCapture::start(std::shared_ptr<pa::AudioSystem> sys, LoopbackTiming t) {
  pa::given(sys, "LoopbackCapture::start");
  auto [frames_tx, frames_rx] = BoundedQueue<SampleBlock>::make(kLoopbackQueueBlocks);
  auto [stop_tx, stop_rx] = make_stop();
  auto [teardown_tx, teardown_rx] = BoundedQueue<Unit>::make(4);
  auto [setup_tx, setup_rx] = OneShot<SetupReport>::make();
  try {
    std::thread th([sys = std::move(sys), stop_rx = std::move(stop_rx), setup_tx = std::move(setup_tx), teardown_tx = std::move(teardown_tx),
                    frames_tx = std::move(frames_tx), pause = t.teardown_pause]() mutable {
      set_current_thread_name("loopback-tap");
      loopback_tap_thread(std::move(sys), std::move(stop_rx), std::move(setup_tx), std::move(teardown_tx), std::move(frames_tx), pause);
    });
    th.detach();
  } catch (const std::system_error& e) {
    return unexpected(ErrorChain(e.what()).context("spawn loopback tap thread"));
  }
  // Bounded: a server that never answers must not hold the caller (and a capture start) forever.
  // On time-out the dropped stop sender makes the thread tear down as soon as it gets going.
  auto report = setup_rx.wait_blocking(t.setup_limit);
  if (!report) {
    if (setup_rx.closed()) return unexpected(ErrorChain("loopback setup channel closed prematurely"));
    return unexpected(ErrorChain("loopback setup failed: timed out after " + std::to_string(t.setup_limit.count()) + " ms"));
  }
  if (auto* err = std::get_if<std::string>(&*report)) return unexpected(ErrorChain("loopback setup failed: " + *err));
  auto& ok = std::get<SetupOk>(*report);
  LoopbackCapture c;
  c.stop_tx = std::move(stop_tx);
  c.teardown_rx = std::move(teardown_rx);
  c.device_name = ok.device_name;
  c.frames_rx = std::move(frames_rx);
  c.sample_rate = ok.rate;
  c.channels = ok.channels;
  return c;
}

}  // namespace tulor::audio

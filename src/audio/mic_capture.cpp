/*
 * Records the default input on a detached thread and feeds a bounded queue. `start` checks the
 * device and its format, makes the queue and the stop pair, puts the sending end into a shared
 * block and launches the thread, which builds the stream and then sleeps until a stop or a failure
 * rings it. Samples go from the audio layer's callback straight into the queue; the capture thread
 * only holds the stream and tears it down.
 */
#include "audio/mic_capture.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "platform/audio/audio_system.hpp"
#include "core/log_texts.hpp"

namespace tulor::audio {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::audio::capture";
namespace pa = platform::audio;

// What the audio layer's callbacks share with the capture thread. Both callbacks run on the audio
// layer's thread; a failure rings `wake`, as does the stop, and the thread then reads `failed`.
struct MicShared {
  Sender<SampleBlock> tx;
  std::uint64_t drops = 0;
  std::atomic<bool> failed{false};
  Wakeup wake;
};

void mic_capture_thread(std::shared_ptr<pa::AudioSystem> sys, pa::DeviceDesc device, std::shared_ptr<MicShared> shared,
                        StopReceiver stop_rx) {
  auto on_block = [shared](std::span<const float> block) {
    SampleBlock b(block.begin(), block.end());
    b.captured = pa::delivered_block_time();
    if (shared->tx.try_send(std::move(b))) return;
    // The block that could not be sent is lost. The first loss is logged at once, then every
    // 200th: at 1, 200, 400 drops. A plain integer is enough because only this callback touches
    // it.
    const auto old = shared->drops++;
    if (old == 0 || shared->drops % 200 == 0)
      log::warn(kTarget, log::texts::kMicFramesDropped, {{"drops", shared->drops}});
  };
  auto on_failure = [shared](const std::string& reason) {
    log::warn(kTarget, log::texts::kMicStreamError, {{"error", reason}});
    // A vanished device must not leave the consumer waiting on a silent open queue.
    shared->failed = true;
    shared->tx.close();
    // Rung after `failed` is set, so the woken thread finds the flag true and leaves its loop.
    shared->wake.ring();
  };
  // `start` may have returned by now, so a failed build shows only in the log and as a closed
  // queue.
  auto stream = sys->record(device, on_block, on_failure);
  if (!stream) {
    log::error(kTarget, log::texts::kMicStreamBuildFailed, {{"error", stream.error()}});
  } else {
    log::info(kTarget, log::texts::kMicRunning, {{"rate", device.rate}, {"channels", device.channels}});
    stop_rx.wake_on_stop(shared->wake);
    while (!stop_rx.stop_requested() && !shared->failed) shared->wake.wait_blocking();
    stream->reset();
    log::info(kTarget, log::texts::kMicStopped);
  }
  // No callback runs any more: closing here is the consumer's end of the queue.
  shared->tx.close();
}
}  // namespace

std::string thread_name_15(const std::string& name) {
  if (name.size() <= 15) return name;
  // Steps back while the first byte to be cut off is a UTF-8 continuation byte. After the 12 bytes
  // of "mic-capture:", two-byte letters start at 12 and 14; byte 15 continues the second, so the
  // cut moves to 14 and one whole letter stays.
  std::size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void set_current_thread_name(const std::string& name) {
  // The shortening matters: for a longer name the call fails and the thread keeps its old one.
  pthread_setname_np(pthread_self(), thread_name_15(name).c_str());
}

Result<MicCapture, ErrorChain> MicCapture::start(std::shared_ptr<pa::AudioSystem> sys,
                                                 const std::optional<std::string>& preferred_name) {
  pa::given(sys, "MicCapture::start");
  log::info(kTarget, log::texts::kMicStartEnter, {{"preferred_name", preferred_name}});
  log::info(kTarget, "MicCapture::start: host", {{"host_name", "PulseAudio"}});
  auto input = sys->default_input();
  if (!input) {
    log::error(kTarget, "MicCapture::start: default_input_config failed", {{"error", input.error()}, {"device_name", ""}});
    return unexpected(ErrorChain(input.error()).context("default_input_config"));
  }
  // The outer result is a failed query; an empty optional inside it means there is no input
  // device.
  if (!*input) {
    log::error(kTarget, "MicCapture::start: default_input_device() == None");
    return unexpected(ErrorChain(kNoInputDevice));
  }
  pa::DeviceDesc device = **input;
  // The substitute is for logs, the thread name and the caller; the stream is opened with `device`
  // unchanged.
  const std::string device_name = device.name.empty() ? std::string(kUnnamedInput) : device.name;
  log::info(kTarget, "MicCapture::start: device resolved", {{"device_name", device_name}});
  if (device.rate == 0 || device.channels == 0) {
    const std::string why = "device reported zero format (rate=" + std::to_string(device.rate) +
                            ", ch=" + std::to_string(device.channels) + ")";
    log::error(kTarget, "MicCapture::start: default_input_config failed", {{"error", why}, {"device_name", device_name}});
    return unexpected(ErrorChain(why).context("default_input_config"));
  }
  log::info(kTarget, "MicCapture::start: config resolved",
            {{"device_name", device_name}, {"rate", device.rate}, {"channels", device.channels}});

  auto [tx, rx] = BoundedQueue<SampleBlock>::make(kMicQueueBlocks);
  auto [stop_tx, stop_rx] = make_stop();
  auto shared = std::make_shared<MicShared>();
  shared->tx = std::move(tx);
  try {
    std::thread t([sys, device, shared, stop_rx = std::move(stop_rx), name = "mic-capture:" + device_name]() mutable {
      set_current_thread_name(name);
      mic_capture_thread(std::move(sys), std::move(device), std::move(shared), std::move(stop_rx));
    });
    // Nobody joins the thread: its own copies of `sys` and `shared` keep both alive after `start`
    // returns.
    t.detach();
  } catch (const std::system_error& e) {
    return unexpected(ErrorChain(e.what()).context("spawn mic thread"));
  }
  MicCapture mc;
  mc.stop_tx = std::move(stop_tx);
  mc.device_name = device_name;
  mc.frames_rx = std::move(rx);
  mc.sample_rate = device.rate;
  mc.channels = device.channels;
  return mc;
}

}  // namespace tulor::audio

#pragma once
// MicCapture: the default input device on a thread of its own ("mic-capture:" + device name),
// handing every 10 ms block of 32-bit float samples to one consumer through a bounded queue of 64.
// Stopping: `stop_tx.request_stop()`, or dropping it. The queue ends when the thread ends: after a
// stop, when the stream could not be built, or when the device vanished or the sound server died
// (the consumer treats the end as the microphone having gone away).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/queue.hpp"
#include "core/result.hpp"
#include "core/stop.hpp"

namespace tulor::platform::audio {
class AudioSystem;
}

namespace tulor::audio {

/// Interleaved 32-bit float samples at the source's rate, on the scale -1..1, and when the first
/// of them was captured (steady clock; unset for blocks of no live source). The echo canceller pairs
/// the microphone with the system sound by these times.
struct SampleBlock : std::vector<float> {
  using std::vector<float>::vector;
  SampleBlock() = default;
  SampleBlock(std::vector<float> v) : std::vector<float>(std::move(v)) {}
  std::optional<std::chrono::steady_clock::time_point> captured;
};

inline constexpr std::size_t kMicQueueBlocks = 64;
inline constexpr const char* kNoInputDevice = "нет устройства ввода звука (проверьте разрешение микрофона в Настройках)";
inline constexpr const char* kUnnamedInput = "<unnamed input>";

struct MicCapture {
  StopSender stop_tx;
  std::string device_name;
  Receiver<SampleBlock> frames_rx;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  /// Opens the default input of `sys` (which the capture thread keeps); `preferred_name` is only
  /// logged. Returns once the capture thread runs (the stream is built there).
  static Result<MicCapture, ErrorChain> start(std::shared_ptr<platform::audio::AudioSystem> sys,
                                              const std::optional<std::string>& preferred_name);
};

/// Linux thread names hold at most 15 bytes: cut there, at a UTF-8 character boundary.
std::string thread_name_15(const std::string& name);
void set_current_thread_name(const std::string& name);

}  // namespace tulor::audio

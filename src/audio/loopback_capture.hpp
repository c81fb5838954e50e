#pragma once
// LoopbackCapture: what the computer plays, recorded from the monitor of the default output on the
// thread "loopback-tap", mixed down to mono and handed to one consumer through a bounded queue of
// 256 blocks. `start` blocks until the thread has reported its set-up (with a time limit, so a hung
// sound server cannot hold the caller forever). After the teardown the thread sends one message on
// `teardown_rx`. When the default output changes, recording moves to the new default's monitor (in
// the first one's format, so the consumer sees one stream with a short gap); a device that vanishes
// with no other output to follow, or a dead server, ends the thread and closes the queue.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "audio/mic_capture.hpp"
#include "core/queue.hpp"
#include "core/result.hpp"

namespace tulor::audio {

inline constexpr std::size_t kLoopbackQueueBlocks = 256;
inline constexpr const char* kLoopbackDeviceName = "Системный звук (монитор вывода)";

/// The longest `start` waits for the set-up report; the teardown pause before the acknowledgement.
struct LoopbackTiming {
  std::chrono::milliseconds setup_limit{10'000};
  std::chrono::milliseconds teardown_pause{150};
};

struct LoopbackCapture {
  StopSender stop_tx;
  Receiver<Unit> teardown_rx;
  std::string device_name;
  Receiver<SampleBlock> frames_rx;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;

  /// Records from `sys`, which the tap thread keeps.
  static Result<LoopbackCapture, ErrorChain> start(std::shared_ptr<platform::audio::AudioSystem> sys,
                                                   LoopbackTiming timing = {});
};

/// Mean of every frame's channels; the output has one sample per whole frame.
SampleBlock mix_to_mono(std::span<const float> interleaved, std::uint16_t channels);

}  // namespace tulor::audio

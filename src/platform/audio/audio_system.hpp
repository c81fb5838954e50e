#pragma once
// The audio layer under capture, the sound check and the chime: the default input, the system sound
// (the default output's monitor), the output list, record streams of 32-bit floats in fixed 10 ms
// blocks and playback streams. The real implementation talks to the PulseAudio client API (PipeWire
// serves the same API); tests give the modules the fake of tests/fakes/fake_audio_system.hpp instead.
//
// Stream callbacks run on the audio layer's own thread: they must not block or take application
// locks. A stream is stopped and its device released when its handle is destroyed; after the
// destructor returns no callback runs any more. A stream never moves to another device by itself:
// when its device vanishes or the server dies, `on_failure` is called once and no more blocks
// arrive. Following another device (a new default output) is the caller's move: a new stream.
// A record stream is opened in the format asked for; the server converts from the device's own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tulor::platform::audio {

struct DeviceDesc {
  std::string id;    // the server's name of the source or sink
  std::string name;  // the human-readable name; empty when the server gives none
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

/// One block of interleaved samples on the scale -1..1 (10 ms of frames).
using BlockFn = std::function<void(std::span<const float> interleaved)>;
/// Inside a BlockFn: when the block's first frame was captured (steady clock), as far as the
/// server's delivery tells; none outside a callback or when the audio layer cannot say.
std::optional<std::chrono::steady_clock::time_point> delivered_block_time();
/// Fills a buffer of interleaved frames.
using RenderFn = std::function<void(std::span<float> interleaved)>;
/// The stream failed after it was running: its device went away or the server died.
using FailFn = std::function<void(const std::string& reason)>;

class Stream {
 public:
  virtual ~Stream() = default;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  /// The default input. nullopt: the system has none (or no sound server answers); error: its
  /// configuration could not be read.
  virtual Result<std::optional<DeviceDesc>, std::string> default_input() = 0;
  /// The default output; nullopt when there is none.
  virtual Result<std::optional<DeviceDesc>, std::string> default_output() = 0;
  /// The source that hears what plays on the default output.
  virtual Result<DeviceDesc, std::string> default_output_monitor() = 0;
  /// Every output device, in the server's order.
  virtual Result<std::vector<DeviceDesc>, std::string> outputs() = 0;

  /// Records from `source` at its own rate and channel count. Returns once the stream runs (bounded
  /// wait), or the reason why it could not be built or started.
  virtual Result<std::unique_ptr<Stream>, std::string> record(const DeviceDesc& source, BlockFn on_block,
                                                              FailFn on_failure) = 0;
  /// Plays to `sink` at its own rate and channel count; `render` is asked for every buffer.
  virtual Result<std::unique_ptr<Stream>, std::string> play(const DeviceDesc& sink, RenderFn render,
                                                            FailFn on_failure) = 0;
  /// Calls `on_change` (on the audio layer's thread) whenever the server's settings change, the
  /// default output among them, until the handle is destroyed.
  virtual Result<std::unique_ptr<Stream>, std::string> watch_server(std::function<void()> on_change) = 0;
};

/// The real audio system (the composition root makes one; tests of the real server make theirs).
std::shared_ptr<AudioSystem> make_pulse_audio_system();

/// The audio system a module was given. None is its caller's mistake, not a state to fall back
/// from: throws std::logic_error naming `who`.
AudioSystem& given(const std::shared_ptr<AudioSystem>& sys, const char* who);

/// Frames of one block at `rate` (10 ms, at least 1).
inline std::uint32_t block_frames(std::uint32_t rate) { return rate >= 100 ? rate / 100 : 1; }

}  // namespace tulor::platform::audio

#pragma once
// An in-memory audio system for tests: scripted devices, record streams that the test feeds with
// synthetic signals or file contents (block by block, or paced in real time on a feeder thread), and
// playback streams whose output the test pulls frame by frame. Failures can be scripted per call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_system.hpp"

namespace tulor::platform::audio {

class FakeAudioSystem;

/// A record stream opened on the fake: the test delivers blocks into it.
class FakeRecord {
 public:
  DeviceDesc device;
  /// Delivers one block to the consumer (no-op once the stream was closed or failed).
  /// Returns false when the stream is no longer open.
  bool push(std::span<const float> interleaved);
  /// Delivers `samples` (interleaved) cut into blocks of `frames` frames; with `realtime`, one block
  /// per block duration. Stops early when the stream closes. Returns the blocks delivered.
  std::size_t feed(const std::vector<float>& samples, std::size_t frames, bool realtime = false);
  /// The device vanished: the failure callback runs once, no more blocks are delivered.
  void fail(const std::string& reason);
  /// True once the consumer destroyed its stream handle.
  bool closed() const;
  bool wait_closed(std::chrono::milliseconds timeout) const;
  /// Called by the consumer's handle when it is destroyed.
  void close();

 private:
  friend class FakeAudioSystem;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  BlockFn on_block_;
  FailFn on_failure_;
  bool closed_ = false;
  bool failed_ = false;
};

/// A playback stream opened on the fake: the test pulls rendered frames from it.
class FakePlayback {
 public:
  DeviceDesc device;
  /// Asks the producer for `frames` frames (interleaved). Empty once closed.
  std::vector<float> pull(std::size_t frames);
  void fail(const std::string& reason);
  bool closed() const;
  bool wait_closed(std::chrono::milliseconds timeout) const;
  void close();

 private:
  friend class FakeAudioSystem;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  RenderFn render_;
  FailFn on_failure_;
  bool closed_ = false;
};

class FakeAudioSystem final : public AudioSystem, public std::enable_shared_from_this<FakeAudioSystem> {
 public:
  struct Script {
    std::optional<DeviceDesc> input;
    std::optional<std::string> input_error;
    std::optional<DeviceDesc> output;
    std::optional<DeviceDesc> monitor;  // nullopt: the monitor query fails
    std::string monitor_error = "no default output device";
    std::vector<DeviceDesc> outputs;
    std::optional<std::string> outputs_error;
    std::optional<std::string> record_error;  // every record() fails with this
    std::optional<std::string> play_error;
    std::chrono::milliseconds record_delay{0};  // record() takes this long (a hung server)
    std::chrono::milliseconds input_delay{0};   // default_input() takes this long
  };

  explicit FakeAudioSystem(Script script = standard());
  /// A 48 kHz stereo input "Fake Microphone", a 48 kHz stereo output "Fake Speaker" with its monitor.
  static Script standard();

  void set_script(Script script);
  Script script() const;

  /// The next record stream opened on the device `id` after `after` earlier ones (0: the first).
  std::shared_ptr<FakeRecord> wait_record(const std::string& id, std::size_t after = 0,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::shared_ptr<FakePlayback> wait_playback(std::size_t after = 0,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t records_opened(const std::string& id) const;

  Result<std::optional<DeviceDesc>, std::string> default_input() override;
  Result<std::optional<DeviceDesc>, std::string> default_output() override;
  Result<DeviceDesc, std::string> default_output_monitor() override;
  Result<std::vector<DeviceDesc>, std::string> outputs() override;
  Result<std::unique_ptr<Stream>, std::string> record(const DeviceDesc& source, BlockFn on_block,
                                                      FailFn on_failure) override;
  Result<std::unique_ptr<Stream>, std::string> play(const DeviceDesc& sink, RenderFn render,
                                                    FailFn on_failure) override;
  Result<std::unique_ptr<Stream>, std::string> watch_server(std::function<void()> on_change) override;
  /// The server's settings changed (set the script first): every open watch is told.
  void notify_server_change();
  std::size_t watches_open() const;

 private:
  struct Watch {
    std::mutex m;
    std::function<void()> on_change;
  };
  std::vector<std::weak_ptr<Watch>> watches_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  Script script_;
  std::vector<std::shared_ptr<FakeRecord>> records_;
  std::vector<std::shared_ptr<FakePlayback>> playbacks_;
};

// ---- signals ------------------------------------------------------------------------------------------

/// `seconds` of a sine at `freq` Hz and amplitude `amp`, the same on every channel, interleaved.
std::vector<float> sine(std::uint32_t rate, std::uint16_t channels, double freq, double amp, double seconds);
/// Reads a 16-bit PCM or 32-bit float WAV file as interleaved floats.
struct WavData {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;
};
Result<WavData, std::string> read_wav(const std::filesystem::path& path);
/// Writes a 16-bit PCM WAV file (for tools that play into a real server).
bool write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                 const std::vector<float>& samples);

}  // namespace tulor::platform::audio

/*
 * Plays the part of an audio system in memory, so tests can hand samples to recording code, draw
 * samples from playback code and trigger failures without a device. Each opening call takes a copy
 * of the script, may fail as scripted, and otherwise puts a shared fake stream on a list and
 * returns a handle that closes it on destruction. Tests fetch the same stream through the wait
 * functions and drive the callbacks from their own thread. Stream callbacks run under the stream's
 * lock, which closing also takes. A sine generator and a small WAV reader and writer supply and
 * check the sample data.
 */
#include "fakes/fake_audio_system.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace tulor::platform::audio {

// ---- FakeRecord ---------------------------------------------------------------------------------------

bool FakeRecord::push(std::span<const float> interleaved) {
  // Holding the lock through the callback makes close() wait for a block in progress, so once
  // close() has returned the callback can't run again.
  std::lock_guard lock(m_);
  if (closed_ || failed_) return false;
  if (on_block_) on_block_(interleaved);
  return true;
}

// Cuts the samples into blocks of `frames` frames and returns how many were accepted. The last
// block may be shorter, and a refused push ends the loop early. `frames` must be at least 1,
// because the offset advances by that many frames times the channel count.
std::size_t FakeRecord::feed(const std::vector<float>& samples, std::size_t frames, bool realtime) {
  const std::size_t ch = device.channels ? device.channels : 1;
  const std::size_t step = frames * ch;
  std::size_t blocks = 0;
  // Duration of one block: 480 frames at 48000 Hz give 10000 microseconds. A device with rate 0
  // gets 10 ms in place of a division by zero.
  const auto period = std::chrono::microseconds(device.rate ? frames * 1'000'000 / device.rate : 10'000);
  auto next = std::chrono::steady_clock::now();
  for (std::size_t off = 0; off < samples.size(); off += step) {
    const std::size_t n = std::min(step, samples.size() - off);
    if (!push(std::span<const float>(samples.data() + off, n))) break;
    ++blocks;
    if (realtime) {
      // The deadline advances from the previous deadline, not from the current time, so time spent
      // in the callback doesn't add up as drift.
      next += period;
      std::this_thread::sleep_until(next);
    }
  }
  return blocks;
}

void FakeRecord::fail(const std::string& reason) {
  std::lock_guard lock(m_);
  if (closed_ || failed_) return;
  // Set before the callback so that a failure is reported once and later pushes are refused. The
  // stream still counts as open until its handle goes away, so wait_closed() keeps waiting after a
  // failure.
  failed_ = true;
  if (on_failure_) on_failure_(reason);
}

bool FakeRecord::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

bool FakeRecord::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

void FakeRecord::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
    // Dropping the callbacks also releases whatever they captured, even while a test still holds
    // the stream.
    on_block_ = nullptr;
    on_failure_ = nullptr;
  }
  cv_.notify_all();
}

// ---- FakePlayback -------------------------------------------------------------------------------------

std::vector<float> FakePlayback::pull(std::size_t frames) {
  std::lock_guard lock(m_);
  // An empty result means closed or without a renderer, which sets it apart from rendered silence.
  if (closed_ || !render_) return {};
  // Filled with zeros first, so samples the renderer leaves untouched read as silence. A channel
  // count of 0 is treated as mono.
  std::vector<float> out(frames * (device.channels ? device.channels : 1), 0.0f);
  render_(std::span<float>(out));
  return out;
}

// Unlike a record's failure this leaves no mark: it can be reported repeatedly, and pull() goes on
// working until the stream is closed.
void FakePlayback::fail(const std::string& reason) {
  std::lock_guard lock(m_);
  if (closed_) return;
  if (on_failure_) on_failure_(reason);
}

bool FakePlayback::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

bool FakePlayback::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

void FakePlayback::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
    render_ = nullptr;
    on_failure_ = nullptr;
  }
  cv_.notify_all();
}

namespace {
template <class T>
class FakeHandle final : public Stream {
 public:
  explicit FakeHandle(std::shared_ptr<T> s) : s_(std::move(s)) {}
  ~FakeHandle() override { s_->close(); }

 private:
  std::shared_ptr<T> s_;
};
}  // namespace

// ---- FakeAudioSystem ----------------------------------------------------------------------------------

FakeAudioSystem::FakeAudioSystem(Script script) : script_(std::move(script)) {}

FakeAudioSystem::Script FakeAudioSystem::standard() {
  Script s;
  s.input = DeviceDesc{"fake_mic", "Fake Microphone", 48000, 2};
  s.output = DeviceDesc{"fake_speaker", "Fake Speaker", 48000, 2};
  s.monitor = DeviceDesc{"fake_speaker.monitor", "Monitor of Fake Speaker", 48000, 2};
  s.outputs = {*s.output};
  return s;
}

// Affects later calls only, since each call works on the copy it took at its start.
void FakeAudioSystem::set_script(Script script) {
  std::lock_guard lock(m_);
  script_ = std::move(script);
}

FakeAudioSystem::Script FakeAudioSystem::script() const {
  std::lock_guard lock(m_);
  return script_;
}

// `after` is a zero-based position among the records opened for this device id: 0 gives the first,
// 1 the one opened after it, as when a test expects a reopen. Records of other devices are skipped
// without counting. Returns null on timeout.
std::shared_ptr<FakeRecord> FakeAudioSystem::wait_record(const std::string& id, std::size_t after,
                                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  std::shared_ptr<FakeRecord> found;
  cv_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (auto& r : records_) {
      if (r->device.id != id) continue;
      if (seen++ == after) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Counts playbacks across all sinks, not per device as wait_record() does. Null on timeout.
std::shared_ptr<FakePlayback> FakeAudioSystem::wait_playback(std::size_t after, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, timeout, [&] { return playbacks_.size() > after; });
  return playbacks_.size() > after ? playbacks_[after] : nullptr;
}

// Closed records count too, as closing doesn't take them off the list.
std::size_t FakeAudioSystem::records_opened(const std::string& id) const {
  std::lock_guard lock(m_);
  std::size_t n = 0;
  for (auto& r : records_) n += r->device.id == id;
  return n;
}

Result<std::optional<DeviceDesc>, std::string> FakeAudioSystem::default_input() {
  auto s = script();
  // Sleeps on a copied script with no lock held, so other threads can still use the system during
  // the delay.
  if (s.input_delay.count() > 0) std::this_thread::sleep_for(s.input_delay);
  if (s.input_error) return unexpected(*s.input_error);
  return s.input;
}

Result<std::optional<DeviceDesc>, std::string> FakeAudioSystem::default_output() { return script().output; }

Result<DeviceDesc, std::string> FakeAudioSystem::default_output_monitor() {
  auto s = script();
  if (!s.monitor) return unexpected(s.monitor_error);
  return *s.monitor;
}

Result<std::vector<DeviceDesc>, std::string> FakeAudioSystem::outputs() {
  auto s = script();
  if (s.outputs_error) return unexpected(*s.outputs_error);
  return s.outputs;
}

Result<std::unique_ptr<Stream>, std::string> FakeAudioSystem::record(const DeviceDesc& source, BlockFn on_block,
                                                                     FailFn on_failure) {
  auto s = script();
  // The delay comes before the error, so a slow failing open can be scripted as well. A failed
  // open adds no record and wakes no waiter.
  if (s.record_delay.count() > 0) std::this_thread::sleep_for(s.record_delay);
  if (s.record_error) return unexpected(*s.record_error);
  auto r = std::make_shared<FakeRecord>();
  // Device and callbacks are set before the record joins the list, because a waiting test may push
  // to it as soon as it appears.
  r->device = source;
  r->on_block_ = std::move(on_block);
  r->on_failure_ = std::move(on_failure);
  {
    std::lock_guard lock(m_);
    records_.push_back(r);
  }
  cv_.notify_all();
  return std::unique_ptr<Stream>(new FakeHandle<FakeRecord>(r));
}

Result<std::unique_ptr<Stream>, std::string> FakeAudioSystem::watch_server(std::function<void()> on_change) {
  struct Handle final : Stream {
    std::shared_ptr<Watch> w;
    ~Handle() override {
      // Waits for a notification that is running in this watch, after which the callback is gone
      // for good.
      std::lock_guard lock(w->m);
      w->on_change = nullptr;
    }
  };
  auto w = std::make_shared<Watch>();
  w->on_change = std::move(on_change);
  {
    std::lock_guard lock(m_);
    watches_.push_back(w);
  }
  auto h = std::make_unique<Handle>();
  // The handle keeps the watch alive; the system's list holds it weakly, so a dropped handle lets
  // it expire.
  h->w = std::move(w);
  return std::unique_ptr<Stream>(std::move(h));
}

// Collects the live watches under the system lock but calls them after releasing it, so a callback
// can query devices or open streams on this system without deadlocking.
void FakeAudioSystem::notify_server_change() {
  std::vector<std::shared_ptr<Watch>> live;
  {
    std::lock_guard lock(m_);
    for (auto& w : watches_)
      if (auto l = w.lock()) live.push_back(std::move(l));
  }
  for (auto& w : live) {
    std::lock_guard lock(w->m);
    // The handle may have been destroyed since the list was collected, which leaves the callback
    // empty.
    if (w->on_change) w->on_change();
  }
}

std::size_t FakeAudioSystem::watches_open() const {
  std::lock_guard lock(m_);
  std::size_t n = 0;
  for (auto& w : watches_)
    if (auto l = w.lock()) {
      std::lock_guard wl(l->m);
      n += l->on_change != nullptr;
    }
  return n;
}

Result<std::unique_ptr<Stream>, std::string> FakeAudioSystem::play(const DeviceDesc& sink, RenderFn render,
                                                                   FailFn on_failure) {
  auto s = script();
  if (s.play_error) return unexpected(*s.play_error);
  auto p = std::make_shared<FakePlayback>();
  p->device = sink;
  // As in record(), the stream is complete before it is published to waiting tests.
  p->render_ = std::move(render);
  p->on_failure_ = std::move(on_failure);
  {
    std::lock_guard lock(m_);
    playbacks_.push_back(p);
  }
  cv_.notify_all();
  return std::unique_ptr<Stream>(new FakeHandle<FakePlayback>(p));
}

// ---- signals ------------------------------------------------------------------------------------------

std::vector<float> sine(std::uint32_t rate, std::uint16_t channels, double freq, double amp, double seconds) {
  // A fractional frame is cut off; 0.5 seconds at 48000 Hz give 24000 frames.
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    // The phase is computed from the frame index, so no rounding error builds up over long
    // signals. Each channel gets the same value.
    const auto v = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    for (std::uint16_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

namespace {
std::uint32_t le32(const char* p) {
  // Going through unsigned char keeps bytes above 0x7f from being sign-extended into the higher
  // bits. The bytes 80 BB 00 00 give 48000.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}
std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
}  // namespace

// Walks the chunks and converts 16-bit PCM or 32-bit float data to interleaved floats. The format
// chunk has to come before the data, because the sample type is chosen when the data chunk is
// reached. Other chunks are skipped, and a file without data yields no samples.
Result<WavData, std::string> read_wav(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return unexpected("cannot open " + path.string());
  std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0)
    return unexpected(std::string("not a WAV file"));
  WavData w;
  std::uint16_t format = 0, bits = 0;
  std::size_t pos = 12;
  while (pos + 8 <= d.size()) {
    const std::string id = d.substr(pos, 4);
    const std::size_t len = le32(d.data() + pos + 4);
    const std::size_t body = pos + 8;
    if (body + len > d.size()) return unexpected(std::string("truncated WAV chunk"));
    if (id == "fmt " && len >= 16) {
      format = le16(d.data() + body);
      w.channels = le16(d.data() + body + 2);
      w.rate = le32(d.data() + body + 4);
      bits = le16(d.data() + body + 14);
      // The extensible form keeps the real format code in the first two bytes of its sub-format
      // field, 24 bytes into the chunk.
      if (format == 0xFFFE && len >= 26) format = le16(d.data() + body + 24);  // extensible
    } else if (id == "data") {
      if (format == 1 && bits == 16) {
        for (std::size_t i = 0; i + 1 < len; i += 2)
          w.samples.push_back(static_cast<float>(static_cast<std::int16_t>(le16(d.data() + body + i))) / 32768.0f);
      } else if (format == 3 && bits == 32) {
        for (std::size_t i = 0; i + 3 < len; i += 4) {
          float v;
          std::memcpy(&v, d.data() + body + i, 4);
          w.samples.push_back(v);
        }
      } else {
        return unexpected(std::string("unsupported WAV sample format"));
      }
    }
    // Chunks are padded to an even length that the size field leaves out: a 5-byte chunk with its
    // body at 20 is followed by the next header at 26.
    pos = body + len + (len & 1);
  }
  if (w.rate == 0 || w.channels == 0) return unexpected(std::string("WAV without a format chunk"));
  return w;
}

bool write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                 const std::vector<float>& samples) {
  std::string d = "RIFF";
  // The RIFF size excludes its own 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the data
  // header make 36, plus two bytes per sample.
  put32(d, static_cast<std::uint32_t>(36 + samples.size() * 2));
  d += "WAVEfmt ";
  put32(d, 16);
  put16(d, 1);
  put16(d, channels);
  put32(d, rate);
  // Bytes per second: 48000 Hz in stereo gives 192000.
  put32(d, rate * channels * 2);
  put16(d, static_cast<std::uint16_t>(channels * 2));
  put16(d, 16);
  d += "data";
  put32(d, static_cast<std::uint32_t>(samples.size() * 2));
  for (float v : samples) {
    // Clamped first, since a louder sample would wrap around in 16 bits. 1.0 becomes 32767 and
    // -1.0 becomes -32767; read_wav() divides by 32768, so full scale comes back slightly below 1.
    const float c = std::clamp(v, -1.0f, 1.0f);
    put16(d, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0f))));
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(d.data(), static_cast<std::streamsize>(d.size()));
  return static_cast<bool>(f);
}

}  // namespace tulor::platform::audio

// PulseAudio implementation of the audio layer. Every stream and every query has its own threaded
// main loop and context: a dead server fails a context for good, and a fresh one per stream means a
// later stream can reconnect without shared state. All waits are bounded: they wait on the loop's
// signal, which the state callbacks give, with a timer event of the loop for the deadline.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/app_identity.hpp"
#include "core/log.hpp"
#include "platform/audio/audio_system.hpp"

namespace tulor::platform::audio {

namespace {

constexpr std::string_view kTarget = "tulor_assistant_lib::platform::audio";
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kStreamTimeout = std::chrono::seconds(5);
constexpr auto kQueryTimeout = std::chrono::seconds(5);
constexpr std::uint32_t kRecordFragmentBlocks = 4;

thread_local std::optional<std::chrono::steady_clock::time_point> t_block_time;

// A threaded main loop with a connected context. Methods named *_locked expect the loop lock held.
class PaLoop {
 public:
  static Result<std::unique_ptr<PaLoop>, std::string> connect(const char* what) {
    std::unique_ptr<PaLoop> l(new PaLoop());
    l->ml_ = pa_threaded_mainloop_new();
    if (!l->ml_) return unexpected(std::string("pa_threaded_mainloop_new failed"));
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, app_identity::kProductName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, app_identity::kIdentifier);
    l->ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(l->ml_), what, props);
    pa_proplist_free(props);
    if (!l->ctx_) return unexpected(std::string("pa_context_new failed"));
    pa_context_set_state_callback(
        l->ctx_, [](pa_context*, void* ml) { signal_loop(static_cast<pa_threaded_mainloop*>(ml)); }, l->ml_);
    if (pa_context_connect(l->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return unexpected(std::string("connect: ") + pa_strerror(pa_context_errno(l->ctx_)));
    if (pa_threaded_mainloop_start(l->ml_) < 0) return unexpected(std::string("pa_threaded_mainloop_start failed"));
    l->started_ = true;
    l->lock();
    const bool ready = l->wait_locked(kConnectTimeout, [&] {
      const auto s = pa_context_get_state(l->ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    const auto state = pa_context_get_state(l->ctx_);
    std::string err = pa_strerror(pa_context_errno(l->ctx_));
    l->unlock();
    if (!ready) return unexpected(std::string("connect: sound server did not answer in time"));
    if (state != PA_CONTEXT_READY) return unexpected("connect: " + err);
    return l;
  }

  ~PaLoop() {
    if (started_) {
      lock();
      if (ctx_) pa_context_disconnect(ctx_);
      unlock();
      pa_threaded_mainloop_stop(ml_);
    } else if (ctx_) {
      pa_context_disconnect(ctx_);
    }
    if (ctx_) pa_context_unref(ctx_);
    if (ml_) pa_threaded_mainloop_free(ml_);
  }

  void lock() { pa_threaded_mainloop_lock(ml_); }
  void unlock() { pa_threaded_mainloop_unlock(ml_); }
  pa_context* ctx() { return ctx_; }
  std::string last_error_locked() { return pa_strerror(pa_context_errno(ctx_)); }

  // Waits (lock held) until `done` holds or the time runs out. Whatever `done` looks at signals the
  // loop when it changes (the context's, a stream's and an operation's state callbacks), and a
  // timer event of the loop signals at the deadline.
  template <class Pred>
  bool wait_locked(std::chrono::steady_clock::duration timeout, Pred done) {
    if (done()) return true;
    struct Expiry {
      pa_threaded_mainloop* ml;
      bool expired = false;
    } expiry{ml_};
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    pa_time_event* at = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(std::max<std::int64_t>(us, 0)),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
          auto* e = static_cast<Expiry*>(ud);
          e->expired = true;
          signal_loop(e->ml);
        },
        &expiry);
    if (!at) return false;  // no deadline can be set: not waiting without one
    while (!done() && !expiry.expired) pa_threaded_mainloop_wait(ml_);
    pa_threaded_mainloop_get_api(ml_)->time_free(at);
    return done();
  }

  // Wakes the thread waiting in wait_locked (called on the loop's thread, the lock held).
  static void signal_loop(pa_threaded_mainloop* ml) { pa_threaded_mainloop_signal(ml, 0); }
  pa_threaded_mainloop* mainloop() { return ml_; }

  // Runs an introspection operation to completion (lock held). False on time-out or failure.
  bool run_op_locked(pa_operation* op) {
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* ml) { signal_loop(static_cast<pa_threaded_mainloop*>(ml)); }, ml_);
    const bool done = wait_locked(kQueryTimeout, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

 private:
  PaLoop() = default;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

struct ServerNames {
  std::string default_source;
  std::string default_sink;
};

struct SourceFacts {
  bool found = false;
  DeviceDesc desc;
  std::string monitor_of;  // for sinks: their monitor source
};

DeviceDesc desc_of(const char* name, const char* description, const pa_sample_spec& ss) {
  DeviceDesc d;
  d.id = name ? name : "";
  d.name = description ? description : "";
  d.rate = ss.rate;
  d.channels = ss.channels;
  return d;
}

Result<ServerNames, std::string> server_names_locked(PaLoop& l) {
  ServerNames out;
  bool got = false;
  struct Ctx {
    ServerNames* out;
    bool* got;
  } c{&out, &got};
  auto* op = pa_context_get_server_info(
      l.ctx(),
      [](pa_context*, const pa_server_info* i, void* ud) {
        auto* c = static_cast<Ctx*>(ud);
        if (!i) return;
        c->out->default_source = i->default_source_name ? i->default_source_name : "";
        c->out->default_sink = i->default_sink_name ? i->default_sink_name : "";
        *c->got = true;
      },
      &c);
  if (!l.run_op_locked(op) || !got) return unexpected("server info: " + l.last_error_locked());
  return out;
}

SourceFacts source_facts_locked(PaLoop& l, const std::string& name, bool* ok) {
  SourceFacts f;
  auto* op = pa_context_get_source_info_by_name(
      l.ctx(), name.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* ud) {
        auto* f = static_cast<SourceFacts*>(ud);
        if (eol || !i) return;
        f->found = true;
        f->desc = desc_of(i->name, i->description, i->sample_spec);
      },
      &f);
  *ok = l.run_op_locked(op);
  return f;
}

SourceFacts sink_facts_locked(PaLoop& l, const std::string& name, bool* ok) {
  SourceFacts f;
  auto* op = pa_context_get_sink_info_by_name(
      l.ctx(), name.c_str(),
      [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* f = static_cast<SourceFacts*>(ud);
        if (eol || !i) return;
        f->found = true;
        f->desc = desc_of(i->name, i->description, i->sample_spec);
        f->monitor_of = i->monitor_source_name ? i->monitor_source_name : "";
      },
      &f);
  *ok = l.run_op_locked(op);
  return f;
}

// ---- streams ------------------------------------------------------------------------------------------

class PaStream final : public Stream {
 public:
  enum class Dir { Record, Playback };

  static Result<std::unique_ptr<Stream>, std::string> open(Dir dir, const DeviceDesc& dev, BlockFn on_block,
                                                           RenderFn render, FailFn on_failure) {
    if (dev.rate == 0 || dev.channels == 0 || dev.channels > PA_CHANNELS_MAX)
      return unexpected("unusable format (rate=" + std::to_string(dev.rate) + ", ch=" + std::to_string(dev.channels) + ")");
    auto loop = PaLoop::connect(dir == Dir::Record ? "tulor-capture" : "tulor-playback");
    if (!loop) return unexpected(loop.error());
    std::unique_ptr<PaStream> s(new PaStream());
    s->loop_ = std::move(*loop);
    s->on_block_ = std::move(on_block);
    s->render_ = std::move(render);
    s->on_failure_ = std::move(on_failure);
    s->channels_ = dev.channels;
    s->block_samples_ = static_cast<std::size_t>(block_frames(dev.rate)) * dev.channels;
    s->rate_ = dev.rate;
    s->pending_.reserve(s->block_samples_ * kRecordFragmentBlocks);

    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, dev.rate, static_cast<std::uint8_t>(dev.channels)};
    auto& l = *s->loop_;
    l.lock();
    s->stream_ = pa_stream_new(l.ctx(), dir == Dir::Record ? "capture" : "playback", &ss, nullptr);
    if (!s->stream_) {
      auto e = l.last_error_locked();
      l.unlock();
      return unexpected("pa_stream_new: " + e);
    }
    pa_stream_set_state_callback(s->stream_, &PaStream::on_state, s.get());
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // -1: server defaults
    // Without a fragment size the server hands out blocks of about 2 s.
    const auto ten_ms = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &ss));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    int rc;
    if (dir == Dir::Record) {
      // The server wakes us once per fragment: 40 ms costs a quarter of the wake-ups of 10 ms (each
      // one wakes a pipeline too) and adds 30 ms of latency, which transcription and the echo
      // canceller (it pairs blocks by capture time) do not notice. Blocks are still cut to 10 ms.
      attr.fragsize = ten_ms * kRecordFragmentBlocks;
      pa_stream_set_read_callback(s->stream_, &PaStream::on_read, s.get());
      rc = pa_stream_connect_record(s->stream_, dev.id.c_str(), &attr, flags);
    } else {
      // Chimes and test tones, where latency does not matter: rendered a fifth of a second ahead,
      // so that a busy machine does not starve the stream into gaps (40 ms did, on two loaded cores).
      attr.tlength = ten_ms * 20;
      attr.minreq = ten_ms * 2;
      pa_stream_set_write_callback(s->stream_, &PaStream::on_write, s.get());
      rc = pa_stream_connect_playback(s->stream_, dev.id.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) {
      auto e = l.last_error_locked();
      l.unlock();
      return unexpected("connect stream: " + e);
    }
    const bool settled = l.wait_locked(kStreamTimeout, [&] {
      const auto st = pa_stream_get_state(s->stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    const auto st = pa_stream_get_state(s->stream_);
    auto err = l.last_error_locked();
    if (settled && st == PA_STREAM_READY) s->running_ = true;
    l.unlock();
    if (!settled) return unexpected(std::string("stream did not start in time"));
    if (st != PA_STREAM_READY) return unexpected("stream failed: " + err);
    return std::unique_ptr<Stream>(std::move(s));
  }

  ~PaStream() override {
    if (!loop_) return;
    loop_->lock();
    if (stream_) {
      // The blocks of an unfinished fragment are not lost at the end.
      if (running_) deliver_blocks();
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    loop_->unlock();
    loop_.reset();  // stops the loop thread: no callback runs after this
  }

 private:
  PaStream() = default;

  static void on_state(pa_stream* st, void* ud) {
    auto* s = static_cast<PaStream*>(ud);
    PaLoop::signal_loop(s->loop_->mainloop());  // the start waits for the stream to settle
    const auto state = pa_stream_get_state(st);
    if (PA_STREAM_IS_GOOD(state) || !s->running_ || s->failed_) return;
    s->failed_ = true;
    std::string reason = state == PA_STREAM_TERMINATED ? "stream terminated"
                                                       : pa_strerror(pa_context_errno(pa_stream_get_context(st)));
    if (s->on_failure_) s->on_failure_(reason);
  }

  static void on_read(pa_stream* st, std::size_t, void* ud) {
    auto* s = static_cast<PaStream*>(ud);
    const void* data = nullptr;
    std::size_t n = 0;
    // The last readable sample was captured about now; earlier ones a sample period each before.
    s->read_now_ = std::chrono::steady_clock::now();
    s->read_left_ = (pa_stream_readable_size(st) - s->held_bytes_) / sizeof(float);
    while (pa_stream_readable_size(st) > 0) {
      if (pa_stream_peek(st, &data, &n) < 0) return;
      if (n == 0) return;  // nothing queued
      if (s->held_bytes_ > 0) {
        // Delivered in the previous callback and kept until now (see below).
        s->held_bytes_ = 0;
        pa_stream_drop(st);
        continue;
      }
      if (data) s->push(static_cast<const float*>(data), n / sizeof(float));
      else s->read_left_ -= std::min(s->read_left_, n / sizeof(float));
      // data == nullptr with n > 0 is a hole: nothing to deliver, only to drop.
      if (data && pa_stream_readable_size(st) == n) {
        // The last fragment stays queued until the next one has arrived. A server sharing its
        // memory pool by POSIX shared memory (not memfd) unmaps the pool from this process when
        // no block of it is held, and maps it again for the next fragment: a map and an unmap
        // of the whole pool (with its page tables and TLB flushes on every core) per fragment
        // was most of the capture's CPU.
        s->held_bytes_ = n;
        return;
      }
      pa_stream_drop(st);
    }
  }

  // The server's blocks vary from a few frames to 10 ms: cut them into fixed 10 ms blocks, handed
  // on a fragment (kRecordFragmentBlocks) at a time. A server that sends every 10 ms regardless of
  // the fragment size asked for (its source runs at a lower latency for another client) would
  // otherwise wake the consumer once per block.
  void push(const float* p, std::size_t count) {
    const std::size_t fragment = block_samples_ * kRecordFragmentBlocks;
    while (count > 0) {
      const std::size_t take = std::min(count, fragment - pending_.size());
      pending_.insert(pending_.end(), p, p + take);
      p += take;
      count -= take;
      read_left_ -= std::min(read_left_, take);
      if (pending_.size() == fragment) deliver_blocks();
    }
  }

  // Hands on the complete blocks gathered, each with the time of its first sample.
  void deliver_blocks() {
    const std::size_t whole = pending_.size() - pending_.size() % block_samples_;
    for (std::size_t at = 0; at < whole; at += block_samples_) {
      const auto frames_after = static_cast<double>(read_left_ / channels_ + (pending_.size() - at) / channels_);
      t_block_time = read_now_ - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(frames_after / rate_));
      if (on_block_ && !failed_) on_block_(std::span<const float>(pending_.data() + at, block_samples_));
    }
    t_block_time.reset();
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  static void on_write(pa_stream* st, std::size_t nbytes, void* ud) {
    auto* s = static_cast<PaStream*>(ud);
    while (nbytes > 0) {
      void* buf = nullptr;
      std::size_t n = nbytes;
      if (pa_stream_begin_write(st, &buf, &n) < 0 || !buf || n == 0) return;
      const std::size_t frame_bytes = sizeof(float) * s->channels_;
      n -= n % frame_bytes;
      if (n == 0) {
        pa_stream_cancel_write(st);
        return;
      }
      auto* f = static_cast<float*>(buf);
      std::span<float> out(f, n / sizeof(float));
      std::fill(out.begin(), out.end(), 0.0f);
      if (s->render_) s->render_(out);
      if (pa_stream_write(st, buf, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes = nbytes > n ? nbytes - n : 0;
    }
  }

  std::unique_ptr<PaLoop> loop_;
  pa_stream* stream_ = nullptr;
  BlockFn on_block_;
  RenderFn render_;
  FailFn on_failure_;
  std::uint16_t channels_ = 1;
  std::size_t block_samples_ = 0;
  double rate_ = 48000;
  std::vector<float> pending_;
  std::chrono::steady_clock::time_point read_now_;
  std::size_t read_left_ = 0;  // samples readable after the ones pushed so far in this callback
  std::size_t held_bytes_ = 0;  // the fragment delivered already but not yet dropped
  bool running_ = false;  // touched under the loop lock or on the loop thread
  bool failed_ = false;
};

// Server change events (default sink or source changed) on a context of its own.
class PaWatch final : public Stream {
 public:
  static Result<std::unique_ptr<Stream>, std::string> open(std::function<void()> on_change) {
    auto loop = PaLoop::connect("tulor-watch");
    if (!loop) return unexpected(loop.error());
    std::unique_ptr<PaWatch> w(new PaWatch());
    w->loop_ = std::move(*loop);
    w->on_change_ = std::move(on_change);
    auto& l = *w->loop_;
    l.lock();
    pa_context_set_subscribe_callback(
        l.ctx(),
        [](pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* ud) {
          if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
          auto* self = static_cast<PaWatch*>(ud);
          if (self->on_change_) self->on_change_();
        },
        w.get());
    const bool ok = l.run_op_locked(pa_context_subscribe(l.ctx(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
    auto err = l.last_error_locked();
    l.unlock();
    if (!ok) return unexpected("subscribe: " + err);
    return std::unique_ptr<Stream>(std::move(w));
  }

  ~PaWatch() override {
    if (!loop_) return;
    loop_->lock();
    pa_context_set_subscribe_callback(loop_->ctx(), nullptr, nullptr);
    loop_->unlock();
    loop_.reset();
  }

 private:
  PaWatch() = default;
  std::unique_ptr<PaLoop> loop_;
  std::function<void()> on_change_;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  Result<std::unique_ptr<Stream>, std::string> watch_server(std::function<void()> on_change) override {
    return PaWatch::open(std::move(on_change));
  }

  Result<std::optional<DeviceDesc>, std::string> default_input() override {
    auto l = PaLoop::connect("tulor-query");
    if (!l) {
      log::warn(kTarget, "sound server unavailable", {{"error", l.error()}});
      return std::optional<DeviceDesc>();
    }
    (*l)->lock();
    auto names = server_names_locked(**l);
    if (!names || names->default_source.empty()) {
      (*l)->unlock();
      return std::optional<DeviceDesc>();
    }
    bool ok = false;
    auto f = source_facts_locked(**l, names->default_source, &ok);
    auto err = (*l)->last_error_locked();
    (*l)->unlock();
    if (!ok) return unexpected("source info: " + err);
    if (!f.found) return std::optional<DeviceDesc>();
    return std::optional<DeviceDesc>(f.desc);
  }

  Result<std::optional<DeviceDesc>, std::string> default_output() override {
    auto l = PaLoop::connect("tulor-query");
    if (!l) return unexpected(l.error());
    (*l)->lock();
    auto names = server_names_locked(**l);
    if (!names) {
      (*l)->unlock();
      return unexpected(names.error());
    }
    if (names->default_sink.empty()) {
      (*l)->unlock();
      return std::optional<DeviceDesc>();
    }
    bool ok = false;
    auto f = sink_facts_locked(**l, names->default_sink, &ok);
    auto err = (*l)->last_error_locked();
    (*l)->unlock();
    if (!ok) return unexpected("sink info: " + err);
    if (!f.found) return std::optional<DeviceDesc>();
    return std::optional<DeviceDesc>(f.desc);
  }

  Result<DeviceDesc, std::string> default_output_monitor() override {
    auto l = PaLoop::connect("tulor-query");
    if (!l) return unexpected(l.error());
    (*l)->lock();
    auto names = server_names_locked(**l);
    if (!names) {
      (*l)->unlock();
      return unexpected(names.error());
    }
    if (names->default_sink.empty()) {
      (*l)->unlock();
      return unexpected(std::string("no default output device"));
    }
    bool ok = false;
    auto sink = sink_facts_locked(**l, names->default_sink, &ok);
    if (!ok || !sink.found || sink.monitor_of.empty()) {
      auto err = (*l)->last_error_locked();
      (*l)->unlock();
      return unexpected("default output monitor: " + (ok ? std::string("no monitor source") : err));
    }
    auto mon = source_facts_locked(**l, sink.monitor_of, &ok);
    auto err = (*l)->last_error_locked();
    (*l)->unlock();
    if (!ok || !mon.found) return unexpected("monitor source info: " + (ok ? std::string("not found") : err));
    return mon.desc;
  }

  Result<std::vector<DeviceDesc>, std::string> outputs() override {
    auto l = PaLoop::connect("tulor-query");
    if (!l) return unexpected(l.error());
    std::vector<DeviceDesc> out;
    (*l)->lock();
    auto* op = pa_context_get_sink_info_list(
        (*l)->ctx(),
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
          if (eol || !i) return;
          static_cast<std::vector<DeviceDesc>*>(ud)->push_back(desc_of(i->name, i->description, i->sample_spec));
        },
        &out);
    const bool ok = (*l)->run_op_locked(op);
    auto err = (*l)->last_error_locked();
    (*l)->unlock();
    if (!ok) return unexpected("sink list: " + err);
    return out;
  }

  Result<std::unique_ptr<Stream>, std::string> record(const DeviceDesc& source, BlockFn on_block,
                                                      FailFn on_failure) override {
    return PaStream::open(PaStream::Dir::Record, source, std::move(on_block), {}, std::move(on_failure));
  }

  Result<std::unique_ptr<Stream>, std::string> play(const DeviceDesc& sink, RenderFn render,
                                                    FailFn on_failure) override {
    return PaStream::open(PaStream::Dir::Playback, sink, {}, std::move(render), std::move(on_failure));
  }
};

}  // namespace

std::optional<std::chrono::steady_clock::time_point> delivered_block_time() { return t_block_time; }

std::shared_ptr<AudioSystem> make_pulse_audio_system() { return std::make_shared<PulseAudioSystem>(); }

AudioSystem& given(const std::shared_ptr<AudioSystem>& sys, const char* who) {
  if (!sys) throw std::logic_error(std::string(who) + ": no audio system was given");
  return *sys;
}

}  // namespace tulor::platform::audio

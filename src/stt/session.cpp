#include "stt/session.hpp"

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <deque>
#include <functional>
#include <memory>

#include "core/log.hpp"
#include "core/stop.hpp"
#include "core/text.hpp"
#include "events/events.hpp"
#include "config/backend.hpp"
#include "stt/diagnostics.hpp"
#include "stt/protocol.hpp"

namespace tulor::stt {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

milliseconds next_backoff(milliseconds d, milliseconds max) { return std::min(d * 2, max); }

std::string build_ws_url(std::string_view base_url, std::uint8_t channel, const std::optional<std::string>& meeting_id) {
  std::string_view base = text::trim_trailing_slashes(text::trim(base_url));
  std::string ws;
  if (base.substr(0, 8) == "https://")
    ws = "wss://" + std::string(base.substr(8));
  else if (base.substr(0, 7) == "http://")
    ws = "ws://" + std::string(base.substr(7));
  else
    ws = "wss://" + std::string(base);
  ws += "/api/stt?speaker=";
  ws += channel_letter(channel);
  if (meeting_id) ws += "&meeting_id=" + text::url_encode(*meeting_id);
  return ws;
}

namespace {

namespace asio = boost::asio;
using Aborted = boost::system::system_error;

enum class CloseReason {
  PipelineClosed,
  PersistError,
  IdleClose,
  Muted,
  Finished,
  SonioxError,
  SendErr,
  RecvErr,
  PingErr,
  ServerClose,
};

const char* reason_text(CloseReason r) {
  switch (r) {
    case CloseReason::PipelineClosed: return "pipeline-closed";
    case CloseReason::PersistError: return "persist-error";
    case CloseReason::IdleClose: return "idle-close";
    case CloseReason::Muted: return "muted";
    case CloseReason::Finished: return "finished";
    case CloseReason::SonioxError: return "soniox-error";
    case CloseReason::SendErr: return "send-err";
    case CloseReason::RecvErr: return "recv-err";
    case CloseReason::PingErr: return "ping-err";
    case CloseReason::ServerClose: return "server-close";
  }
  return "unknown";
}

std::uint64_t ms_count(Clock::duration d) {
  const auto n = duration_cast<milliseconds>(d).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

constexpr std::uint64_t kBytesPerMs = 32;  // 16 kHz, 16-bit mono
// Chunks (0.5 s) kept around speech whatever the voice-activity check said of them: ahead of the
// chunk that wakes a dormant session, and next to speech in a replay, so that a word's onset or end
// that the check missed is still sent.
constexpr std::size_t kPreRoll = 5;

bool is_break(CloseReason r) {
  switch (r) {
    case CloseReason::Finished:
    case CloseReason::SonioxError:
    case CloseReason::SendErr:
    case CloseReason::RecvErr:
    case CloseReason::PingErr:
    case CloseReason::ServerClose:
      return true;
    default:
      return false;
  }
}

Clock::time_point far_future() { return Clock::now() + std::chrono::hours(1); }

// Messages read off the websocket by the connection's reader, consumed by the session.
struct Inbox {
  std::deque<ws::Message> items;
  Wakeup wake;  // rings the session

  void push(ws::Message m) {
    items.push_back(std::move(m));
    wake.ring();
  }
};

awaitable<void> read_loop(std::shared_ptr<ws::Connection> conn, std::shared_ptr<Inbox> inbox) {
  while (true) {
    auto m = co_await conn->read();
    const auto kind = m.kind;
    inbox->push(std::move(m));
    if (kind == ws::MessageKind::Closed) inbox->push(ws::Message{ws::MessageKind::Ended, {}});
    if (kind != ws::MessageKind::Text && kind != ws::MessageKind::Binary) co_return;
  }
}

// Audio read off the queue as soon as it arrives, so that the starter does not have to drop a chunk
// while the session connects, backs off, drains or waits on a slow send. Bounded: at `max_bytes` the
// pump stops reading and the queue backs up to the starter again (capture then drops, and counts
// the transcript as unconfirmed; dictation waits).
struct AudioIn {
  std::deque<AudioFrame> items;
  std::size_t bytes = 0;
  std::size_t max_bytes = 0;
  bool closed = false;
  Clock::time_point closed_at;
  bool stopped = false;
  Wakeup wake;  // rings the session: audio or the end

  bool full() const { return bytes >= max_bytes; }
  void push(AudioFrame f) {
    if (auto* c = std::get_if<AudioChunk>(&f)) bytes += c->pcm.size();
    items.push_back(std::move(f));
  }
  std::optional<AudioFrame> pop() {
    if (items.empty()) return std::nullopt;
    AudioFrame f = std::move(items.front());
    items.pop_front();
    if (auto* c = std::get_if<AudioChunk>(&f)) bytes -= c->pcm.size();
    return f;
  }
};

awaitable<void> pump_audio(Receiver<AudioFrame> rx, std::shared_ptr<AudioIn> in, StopReceiver stop) {
  Wakeup wake;
  stop.wake_on_stop(wake);
  while (true) {
    while (in->full() && !in->stopped) {  // full: look again shortly, the session is sending
      if (rx.closed()) {
        // The end must be seen whatever is held, or a session that cannot send would never learn
        // that it should finish. Nothing more can arrive: what is left (at most the queue's
        // capacity) is taken past the bound, and the read below meets the end.
        for (std::optional<AudioFrame> f; rx.try_recv(f) == Receiver<AudioFrame>::TryResult::Item; f.reset())
          in->push(std::move(*f));
        break;
      }
      const bool stopped = co_await wake.wait_for(std::chrono::milliseconds(20));  // (not in the condition: GCC 12)
      if (stopped) co_return;
    }
    auto got = co_await wait_or_wake(rx, wake);
    if (!got || in->stopped) co_return;
    auto& v = *got;
    if (!v) {
      in->closed = true;
      in->closed_at = Clock::now();
      in->wake.ring();
      co_return;
    }
    in->push(std::move(*v));
    in->wake.ring();
  }
}

// The audio of one connection that lies after the end of its last final token. Token times count
// the connection's audio from its start, so a final token ending at t ms confirms the first t * 32
// bytes. Bounded: the oldest audio goes first.
struct Replay {
  std::deque<AudioChunk> chunks;
  std::uint64_t front_at = 0;  // offset of chunks.front() in the connection's audio
  std::uint64_t sent = 0;      // bytes of audio sent on the connection
  std::uint64_t bytes = 0;     // bytes held
  std::uint64_t max_bytes = 0;

  void add(AudioChunk chunk) {
    if (chunks.empty()) front_at = sent;
    sent += chunk.pcm.size();
    bytes += chunk.pcm.size();
    chunks.push_back(std::move(chunk));
    while (bytes > max_bytes && !chunks.empty()) {
      front_at += chunks.front().pcm.size();
      bytes -= chunks.front().pcm.size();
      chunks.pop_front();
    }
  }
  void confirm_through(std::uint64_t offset) {
    while (!chunks.empty()) {
      auto& f = chunks.front().pcm;
      const auto end = front_at + f.size();
      if (end <= offset) {
        front_at = end;
        bytes -= f.size();
        chunks.pop_front();
        continue;
      }
      if (offset > front_at) {
        const auto cut = (offset - front_at) & ~std::uint64_t{1};  // whole samples
        f.erase(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut));
        front_at += cut;
        bytes -= cut;
      }
      break;
    }
  }
  void clear() {
    chunks.clear();
    bytes = 0;
  }
};

// The end (ms, in the connection's audio) of the last final token of a frame, if any.
std::optional<std::uint64_t> final_end_ms(const OJson& tokens) {
  if (!tokens.is_array()) return std::nullopt;
  std::optional<std::uint64_t> out;
  for (const auto& t : tokens) {
    if (!t.is_object()) continue;
    auto fin = t.find("is_final");
    if (fin == t.end() || !fin->is_boolean() || !fin->get<bool>()) continue;
    std::optional<std::uint64_t> e;
    if (auto en = t.find("end_ms"); en != t.end() && en->is_number_unsigned()) e = en->get<std::uint64_t>();
    else if (auto st = t.find("start_ms"); st != t.end() && st->is_number_unsigned()) e = st->get<std::uint64_t>();
    if (e && (!out || *e > *out)) out = e;
  }
  return out;
}

bool has_words(const OJson& tokens, bool provisional_only) {
  if (!tokens.is_array()) return false;
  for (const auto& t : tokens) {
    if (!t.is_object()) continue;
    auto tx = t.find("text");
    if (tx == t.end() || !tx->is_string()) continue;
    const auto& s = tx->get_ref<const std::string&>();
    if (s.empty() || s == "<end>" || s == "<fin>") continue;
    if (!provisional_only) return true;
    auto fin = t.find("is_final");
    if (fin == t.end() || !fin->is_boolean() || !fin->get<bool>()) return true;
  }
  return false;
}

Clock::time_point skip_missed(Clock::time_point next, Clock::duration period, Clock::time_point now) {
  if (next > now) return next;
  const auto k = (now - next) / period + 1;
  return next + k * period;
}

// One open connection; dropping it drops the transport (a cancelled task closes nothing politely).
struct Conn {
  std::shared_ptr<ws::Connection> ws;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  Clock::time_point connected_at;
  Clock::time_point last_soniox_frame_at;
  Clock::time_point last_speech_at;
  Clock::time_point idle_next;
  Clock::time_point ping_next;
  Clock::time_point failsafe_next;
  Clock::duration failsafe_period{};
  FinalizeState fin;
  SessionDiagnostics diag;
  Replay replay;
  bool got_tokens = false;    // some frame carried a word
  bool offered_speech = false;  // a chunk with speech went out (or was tried)
  bool has_partial = false;   // the last frame left provisional words on screen
  // Drops the transport at the deadline, whatever the session is waiting on then.
  std::unique_ptr<asio::steady_timer> guard;
  std::optional<Clock::time_point> guard_at;

  void bound_by(Clock::time_point t) {
    if (guard_at && *guard_at <= t) return;
    guard_at = t;
    if (!guard) guard = std::make_unique<asio::steady_timer>(ws->executor());
    guard->expires_at(t);
    guard->async_wait([w = std::weak_ptr<ws::Connection>(ws)](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = w.lock()) s->abort();
    });
  }

  ~Conn() {
    if (guard) guard->cancel();
    if (ws) ws->abort();
  }
};

// A connect attempt runs on its own so that the session can give up on it at its deadline.
struct Attempt {
  bool done = false;
  Result<std::shared_ptr<ws::Connection>, std::string> result = unexpected(std::string("not started"));
};

awaitable<void> open_attempt(std::shared_ptr<Attempt> a, Wakeup wake, ws::Url url,
                             std::vector<std::pair<std::string, std::string>> headers, TokenSource tokens,
                             ws::Timeouts timeouts, std::shared_ptr<ws::TlsContext> tls) {
  try {
    if (tokens) {
      auto t = co_await tokens();
      if (t && ws::valid_header_value(*t)) headers.emplace_back("Authorization", "Bearer " + *t);
    }
    a->result = co_await ws::Connection::open(url, std::move(headers), timeouts, std::move(tls));
  } catch (const std::exception& e) {
    a->result = unexpected(std::string(e.what()));
  }
  a->done = true;
  wake.ring();
}

struct Drain {
  enum class Kind { Confirmed, Failed, Broken } kind = Kind::Confirmed;
  std::string error;
};

class Session {
 public:
  Session(SessionConfig config, Receiver<AudioFrame> rx, SessionOptions options)
      : config_(std::move(config)), rx_(std::move(rx)), opts_(std::move(options)) {
    letter_ = channel_letter(config_.channel);
    std::tie(pump_stop_, pump_stopped_) = make_stop();
    ws_url_ = build_ws_url(config::resolve_backend_url(), config_.channel, config_.meeting_id);
    app_secret_ = config::resolve_app_secret();
    backoff_ = opts_.timings.backoff_start;
    tuning_ = opts_.tuning ? *opts_.tuning : Settings{}.for_channel(config_.channel);
    in_->wake = wake_;
    in_->max_bytes = static_cast<std::size_t>(opts_.timings.unsent_max.count()) * kBytesPerMs;
  }

  ~Session() {
    // Ends the pump on this strand; its queue end is released with it.
    in_->stopped = true;
    pump_stop_.request_stop();
  }

  awaitable<SessionResult> run() {
    log::info(kLogTarget, "stt starting",
              {{"speaker", letter_},
               {"ws", ws_url_},
               {"idle_close_s", static_cast<std::uint64_t>(duration_cast<seconds>(tuning_.idle_close).count())}});
    auto strand = co_await asio::this_coro::executor;
    asio::co_spawn(strand, pump_audio(std::move(rx_), in_, std::move(pump_stopped_)), asio::detached);
    while (true) {
      std::optional<std::string> build_error;
      auto conn = co_await connect(build_error);
      if (build_error) co_return unexpected("stt build request: " + *build_error);
      if (!conn) {
        log::warn(kLogTarget, "stt no connection before the final deadline — transcript not confirmed",
                  {{"speaker", letter_}});
        co_return final_result(final_error_ ? final_error_ : std::optional<std::string>("Soniox unreachable after the pipeline closed"));
      }

      const CloseReason reason = co_await connected_loop(*conn);

      // Closing, whatever the reason.
      conn->diag.log_record(letter_);
      std::optional<Drain> drain;
      if (reason == CloseReason::IdleClose || reason == CloseReason::Muted || reason == CloseReason::PipelineClosed) {
        auto deadline = Clock::now() + opts_.timings.drain_window;
        if (in_->closed) deadline = std::min(deadline, final_deadline());
        conn->bound_by(deadline);
        drain = co_await finalize_drain(*conn, deadline);
      }
      const bool broken = is_break(reason) || (drain && drain->kind == Drain::Kind::Broken);
      if (broken) {
        absorb_break(*conn);
      } else if (drain && drain->kind == Drain::Kind::Failed) {
        keep_replay(*conn);
      }
      if (in_->closed) conn->bound_by(final_deadline());
      co_await conn->ws->close();
      const auto open_for = Clock::now() - conn->connected_at;
      if (open_for >= opts_.timings.healthy_after) backoff_ = opts_.timings.backoff_start;
      const double secs = std::chrono::duration<double>(open_for).count();
      if (secs >= kMinReportedSeconds)
        rt::detach(rt::Runtime::of(strand), report_usage(make_usage_report(letter_, secs), opts_.tokens, opts_.http), "usage report");
      const Heard heard = conn->got_tokens                                  ? Heard::Words
                          : conn->offered_speech || holds_speech(unsent_) ? Heard::NothingOfSpeech
                                                                          : Heard::NothingAsked;
      conn.reset();

      if (persist_failed_ || reason == CloseReason::PersistError)
        co_return unexpected(std::string("transcript persistence failed"));

      switch (reason) {
        case CloseReason::PipelineClosed:
          if (drain->kind == Drain::Kind::Confirmed) co_return final_result(final_error_);
          if (drain->kind == Drain::Kind::Failed) co_return final_result(final_error_ ? final_error_ : drain->error);
          if (!final_error_) final_error_ = drain->error;
          // Broken: one more connection may still carry the unconfirmed tail.
          if (unsent_.empty() && in_->items.empty()) co_return final_result(final_error_);
          break;
        case CloseReason::PersistError:
          co_return unexpected(std::string("transcript persistence failed"));
        case CloseReason::IdleClose:
        case CloseReason::Muted: {
          if (drain->kind != Drain::Kind::Confirmed) {
            previous_drain_failed_ = true;
            log::warn(kLogTarget, "stt idle drain failed", {{"speaker", letter_}, {"error", drain->error}});
          }
          log::info(kLogTarget, "stt dormant (idle) — no billing, waiting for sound",
                    {{"speaker", letter_}, {"reason", reason_text(reason)}});
          if (auto end = co_await dormant_wait()) co_return *end;
          break;  // woken: connect at once
        }
        case CloseReason::Finished:
        case CloseReason::SonioxError:
          log::info(kLogTarget, "stt session ended, reconnect",
                    {{"speaker", letter_}, {"reason", reason_text(reason)}});
          if (auto end = count_silent_end(heard)) co_return *end;
          co_await wait_backoff();
          break;
        case CloseReason::SendErr:
        case CloseReason::RecvErr:
        case CloseReason::PingErr:
        case CloseReason::ServerClose:
          log::warn(kLogTarget, "stt transport interrupted — keeping capture alive and reconnecting",
                    {{"speaker", letter_},
                     {"reason", reason_text(reason)},
                     {"retry_ms", static_cast<std::uint64_t>(backoff_.count())}});
          if (auto end = count_silent_end(heard)) co_return *end;
          co_await wait_backoff();
          break;
      }
    }
  }

 private:
  Clock::time_point final_deadline() const { return in_->closed_at + opts_.timings.drain_window; }

  // Success only when nothing of the stream can have been lost on the way.
  SessionResult final_result(std::optional<std::string> drain_error) const {
    if (drain_error) return unexpected(*drain_error);
    if (previous_drain_failed_) return unexpected(std::string("a previous Soniox session drain failed"));
    if (broke_) return unexpected(std::string("a Soniox connection broke before its transcript was confirmed"));
    return SessionResult{};
  }

  // What a connection that ended brought back. Speech the back end was given, or that waits to be
  // sent, and no word at all, counts toward the session's end; a connection that had nothing to
  // recognise (silence, or no audio before it broke) proves nothing either way.
  enum class Heard { Words, NothingOfSpeech, NothingAsked };

  bool holds_speech(const std::deque<AudioChunk>& chunks) const {
    return std::any_of(chunks.begin(), chunks.end(), [this](const AudioChunk& c) { return is_speech(c); });
  }

  // A back end that ends every connection, however it ends them (a "finished", an error frame, a
  // close, a reset), without a word is out of service: tell the starter, which tells the user,
  // instead of buffering the meeting until the stop.
  std::optional<SessionResult> count_silent_end(Heard heard) {
    if (heard == Heard::NothingAsked) return std::nullopt;
    silent_ends_ = heard == Heard::NothingOfSpeech ? silent_ends_ + 1 : 0;
    if (opts_.max_silent_server_ends == 0 || silent_ends_ < opts_.max_silent_server_ends) return std::nullopt;
    log::error(kLogTarget, "stt back end ends every connection without a transcript",
               {{"speaker", letter_}, {"connections", static_cast<std::uint64_t>(silent_ends_)}});
    return SessionResult(unexpected(std::string("the back end ended ") + std::to_string(silent_ends_) +
                                    " connections in a row without a transcript"));
  }

  awaitable<void> wait_backoff() {
    // A closed queue ends the wait at once: the final attempt has its own deadline.
    const auto until = Clock::now() + backoff_;
    while (!in_->closed && Clock::now() < until) (void)co_await wake_.wait_until(until);
    backoff_ = next_backoff(backoff_, opts_.timings.backoff_max);
  }

  // Connecting: retries with back-off until a connection is open or the address is unusable. Once
  // the queue has closed, one attempt at most, and only inside the final deadline; none: no connection.
  awaitable<std::unique_ptr<Conn>> connect(std::optional<std::string>& build_error) {
    while (true) {
      if (in_->closed) {
        if (attempts_after_close_ >= 1 || Clock::now() >= final_deadline()) co_return nullptr;
        ++attempts_after_close_;
      }
      auto url = ws::parse_url(ws_url_);
      if (!url) {
        log::warn(kLogTarget, "stt build request", {{"speaker", letter_}, {"error", url.error()}});
        build_error = url.error();
        co_return nullptr;
      }
      std::vector<std::pair<std::string, std::string>> headers;
      if (app_secret_ && ws::valid_header_value(*app_secret_)) headers.emplace_back("X-App-Secret", *app_secret_);
      TokenSource tokens = config_.meeting_id ? opts_.tokens : TokenSource{};
      // Every reconnect of the session reads the trusted roots of the one context.
      if (url->tls && !opts_.tls) opts_.tls = ws::make_tls_context();
      auto attempt = std::make_shared<Attempt>();
      auto strand = co_await asio::this_coro::executor;
      asio::co_spawn(strand,
                     open_attempt(attempt, wake_, *url, std::move(headers), std::move(tokens), opts_.timings.transport,
                                  opts_.tls),
                     asio::detached);
      while (!attempt->done) {
        const bool was_closed = in_->closed;
        if (was_closed && Clock::now() >= final_deadline()) {
          log::warn(kLogTarget, "stt connect failed (fail-open)",
                    {{"speaker", letter_}, {"error", std::string("no answer before the final deadline")}});
          co_return nullptr;  // the attempt is left to fail on its own; its result is dropped
        }
        (void)co_await wake_.wait_until(was_closed ? final_deadline() : far_future());
        if (!was_closed && in_->closed) attempts_after_close_ = 1;  // this attempt is the last one
      }
      if (!attempt->result) {
        log::warn(kLogTarget, "stt connect failed (fail-open)",
                  {{"speaker", letter_}, {"error", attempt->result.error()}});
        co_await wait_backoff();
        continue;
      }
      ++session_seq_;
      log::info(kLogTarget, "stt connected", {{"speaker", letter_}, {"session_seq", session_seq_}});
      auto conn = std::make_unique<Conn>();
      conn->ws = std::move(*attempt->result);
      conn->connected_at = Clock::now();
      conn->inbox->wake = wake_;
      conn->replay.max_bytes = static_cast<std::uint64_t>(opts_.timings.replay_max.count()) * kBytesPerMs;
      // The back-off is not reset here: a peer that accepts and at once hangs up must not be
      // re-dialled at the shortest interval forever. It resets once the connection proves healthy.
      co_return conn;
    }
  }

  void set_up(Conn& c) {
    const auto now = Clock::now();
    c.last_soniox_frame_at = now;
    c.idle_next = now;  // the first idle check comes at once
    c.ping_next = now + opts_.timings.ping_period;
    const auto ff = tuning_.failsafe_finalize;
    c.fin = FinalizeState(ff, c.connected_at);
    c.last_speech_at = now;
    c.failsafe_period = ff.count() == 0 ? Clock::duration(opts_.timings.failsafe_off_period)
                                        : Clock::duration(opts_.timings.failsafe_period);
    c.failsafe_next = now + c.failsafe_period;
    asio::co_spawn(c.ws->executor(), read_loop(c.ws, c.inbox), asio::detached);
  }

  // Connected: first the audio that could not be sent before (the replay of a broken connection,
  // the wake tail), then one source per pass, always looked at in the same order.
  awaitable<CloseReason> connected_loop(Conn& c) {
    set_up(c);
    while (!unsent_.empty()) {
      auto chunk = std::move(unsent_.front());
      unsent_.pop_front();
      if (auto r = co_await send_audio(c, std::move(chunk))) co_return *r;
    }
    while (true) {
      if (auto item = in_->pop()) {
        if (auto r = co_await on_audio(c, std::move(*item))) co_return *r;
        continue;
      }
      if (in_->closed) {
        c.bound_by(final_deadline());
        co_return pipeline_closed();
      }

      auto now = Clock::now();
      if (now >= c.idle_next) {
        c.idle_next = now + opts_.timings.idle_check_period;  // a late check shifts the next ones
        if (now - c.last_soniox_frame_at >= tuning_.idle_close) {
          log::info(kLogTarget, "stt idle — finalize-drain then close (wakes on sound)",
                    {{"speaker", letter_},
                     {"idle_s", static_cast<std::uint64_t>(duration_cast<seconds>(tuning_.idle_close).count())}});
          dormant_ = true;
          co_return CloseReason::IdleClose;
        }
        continue;
      }
      if (now >= c.failsafe_next) {
        c.failsafe_next = skip_missed(c.failsafe_next, c.failsafe_period, now);
        if (auto r = co_await failsafe_check(c, now)) co_return *r;
        continue;
      }
      if (now >= c.ping_next) {
        c.ping_next = skip_missed(c.ping_next, opts_.timings.ping_period, now);
        auto sent = co_await c.ws->ping();
        if (!sent) {
          log::warn(kLogTarget, "stt ping send failed", {{"speaker", letter_}, {"error", sent.error()}});
          co_return CloseReason::PingErr;
        }
        continue;
      }
      if (!c.inbox->items.empty()) {
        auto m = std::move(c.inbox->items.front());
        c.inbox->items.pop_front();
        if (auto r = handle_server_message(c, m)) co_return *r;
        continue;
      }
      const auto next = std::min(c.idle_next, std::min(c.failsafe_next, c.ping_next));
      (void)co_await wake_.wait_until(next);
    }
  }

  CloseReason pipeline_closed() {
    log::info(kLogTarget, "stt pipeline closed", {{"speaker", letter_}});
    return CloseReason::PipelineClosed;
  }

  bool is_speech(const AudioChunk& ch) const {
    return (ch.speech_verdict == SpeechVerdict::NoVerdict && ch.raw_peak >= tuning_.resume_peak) ||
           ch.speech_verdict == SpeechVerdict::Speech;
  }

  bool wakes(const AudioChunk& ch) const {
    switch (ch.speech_verdict) {
      case SpeechVerdict::Speech: return true;
      case SpeechVerdict::Silence: return ch.raw_peak >= tuning_.resume_peak_hard;
      case SpeechVerdict::NoVerdict: return ch.raw_peak >= tuning_.resume_peak;
    }
    return false;
  }

  // The chunk joins the connection's replay whether or not the send went through.
  awaitable<std::optional<CloseReason>> send_audio(Conn& c, AudioChunk chunk) {
    if (is_speech(chunk)) c.offered_speech = true;
    auto sent = co_await c.ws->send_binary(chunk.pcm.data(), chunk.pcm.size());
    c.replay.add(std::move(chunk));
    if (!sent) {
      log::warn(kLogTarget, "stt send failed", {{"speaker", letter_}, {"error", sent.error()}});
      co_return CloseReason::SendErr;
    }
    co_return std::nullopt;
  }

  awaitable<std::optional<CloseReason>> on_audio(Conn& c, AudioFrame frame) {
    if (std::holds_alternative<Muted>(frame)) {
      log::info(kLogTarget, "stt muted — finalize-drain then close (no further billing)", {{"speaker", letter_}});
      dormant_ = true;
      co_return CloseReason::Muted;
    }
    auto& chunk = std::get<AudioChunk>(frame);
    if (chunk.pcm.empty()) co_return std::nullopt;
    if (is_speech(chunk)) c.last_speech_at = Clock::now();
    co_return co_await send_audio(c, std::move(chunk));
  }

  void emit(const OJson& payload) {
    try {
      config_.events.emit(config_.event_name, payload);
    } catch (...) {
      // An event that cannot be delivered is lost; the session goes on.
    }
  }

  // Book-keeping shared by the connected loop and the drain for a "soniox" frame.
  void note_tokens(Conn& c, const SonioxFrame& s) {
    if (has_words(s.tokens, false)) c.got_tokens = true;
    c.has_partial = has_words(s.tokens, true);
    if (auto e = final_end_ms(s.tokens)) c.replay.confirm_through(*e * kBytesPerMs);
  }

  // Before a break is reported: the provisional words on screen will come back as final tokens on
  // the next connection (their audio is replayed), so they are withdrawn rather than committed.
  void withdraw_provisional(Conn& c) {
    if (!c.has_partial || c.replay.chunks.empty()) return;
    c.has_partial = false;
    SonioxFrame empty;
    empty.tokens = OJson::array();
    emit(tokens_delta(letter_, session_seq_, empty));
  }

  // A connection that ends without a confirmed drain: handle every frame that already arrived, keep
  // its unconfirmed audio for the next connection, and remember that the stream was interrupted.
  void absorb_break(Conn& c) {
    while (!c.inbox->items.empty()) {
      auto m = std::move(c.inbox->items.front());
      c.inbox->items.pop_front();
      if (handle_server_message(c, m) == CloseReason::PersistError) persist_failed_ = true;
    }
    withdraw_provisional(c);
    if (c.replay.sent > 0) broke_ = true;
    keep_replay(c);
  }

  // The unconfirmed audio goes first on the next connection, without the stretches the voice-activity
  // check found silent: re-sending those recognises nothing and costs recognition time (after an
  // idle close they are most of it). A silent chunk within `kPreRoll` of one that held speech, or that
  // had no verdict, stays, so that the edges of words and short pauses between them are kept.
  void keep_replay(Conn& c) {
    auto& chunks = c.replay.chunks;
    const auto n = chunks.size();
    std::vector<bool> keep(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      if (chunks[i].speech_verdict == SpeechVerdict::Silence) continue;
      const auto from = i >= kPreRoll ? i - kPreRoll : 0;
      const auto to = std::min(n, i + kPreRoll + 1);
      for (std::size_t j = from; j < to; ++j) keep[j] = true;
    }
    for (std::size_t i = n; i-- > 0;)
      if (keep[i]) unsent_.push_front(std::move(chunks[i]));
    c.replay.clear();
  }

  std::optional<CloseReason> handle_server_message(Conn& c, const ws::Message& m) {
    switch (m.kind) {
      case ws::MessageKind::Closed:
      case ws::MessageKind::Ended:
        return CloseReason::ServerClose;
      case ws::MessageKind::Error:
        log::warn(kLogTarget, "stt recv error", {{"speaker", letter_}, {"error", m.data}});
        return CloseReason::RecvErr;
      case ws::MessageKind::Binary:
        return std::nullopt;
      case ws::MessageKind::Text:
        break;
    }
    auto frame = parse_server_frame(m.data);
    if (auto* bad = std::get_if<BadJsonFrame>(&frame)) {
      log::warn(kLogTarget, "stt: bad JSON frame — skipping", {{"speaker", letter_}, {"error", bad->error}});
      return std::nullopt;
    }
    if (auto* s = std::get_if<SonioxFrame>(&frame)) {
      const auto now = Clock::now();
      c.last_soniox_frame_at = now;
      backoff_ = opts_.timings.backoff_start;  // a transcript frame proves the connection healthy
      c.fin.on_tokens(s->tokens, now);
      c.diag.record_transcript_frame(config_.channel, s->tokens, s->final_audio_proc_ms, s->total_audio_proc_ms);
      note_tokens(c, *s);
      emit(tokens_delta(letter_, session_seq_, *s));
      return std::nullopt;
    }
    if (std::holds_alternative<FinishedFrame>(frame)) {
      withdraw_provisional(c);
      emit(finished_delta(letter_, session_seq_));
      return CloseReason::Finished;
    }
    if (auto* e = std::get_if<ErrorFrame>(&frame)) {
      log::warn(kLogTarget, "stt soniox error", {{"speaker", letter_}, {"error_code", e->error_code}});
      withdraw_provisional(c);
      emit(error_delta(letter_, session_seq_, *e));
      return CloseReason::SonioxError;
    }
    if (std::holds_alternative<PersistErrorFrame>(frame)) {
      log::error(kLogTarget, "stt transcript persistence failed", {{"speaker", letter_}});
      return CloseReason::PersistError;
    }
    return std::nullopt;
  }

  awaitable<std::optional<CloseReason>> failsafe_check(Conn& c, Clock::time_point now) {
    auto& f = c.fin;
    const auto silence = now - c.last_speech_at;
    const auto stall = now - f.last_token_change_at;
    const bool on = f.failsafe_finalize.count() != 0;
    if (!f.stuck_warned && on && f.pending_since && f.pending && now - *f.pending_since > 3 * f.failsafe_finalize) {
      log::warn(kLogTarget, "stt pending tail stuck — endpoint/failsafe не запечатали, наблюдаем",
                {{"speaker", letter_},
                 {"pending_ms", ms_count(now - *f.pending_since)},
                 {"tokens_stall_ms", ms_count(stall)},
                 {"vad_silence_ms", ms_count(silence)}});
      f.stuck_warned = true;
    }
    if (on && f.pending && !f.finalize_sent && silence >= f.failsafe_finalize && stall >= f.failsafe_finalize &&
        now - f.last_finalize_at >= opts_.timings.finalize_gap) {
      log::info(kLogTarget, "stt failsafe finalize — pending tail, endpoint never fired",
                {{"speaker", letter_}, {"silence_ms", ms_count(silence)}, {"tokens_stall_ms", ms_count(stall)}});
      auto sent = co_await c.ws->send_text("finalize");
      if (!sent) {
        log::warn(kLogTarget, "stt failsafe finalize send failed", {{"speaker", letter_}, {"error", sent.error()}});
        co_return CloseReason::SendErr;
      }
      c.diag.failsafe_finalize_count += 1;
      f.finalize_sent = true;
      f.last_finalize_at = Clock::now();
    }
    co_return std::nullopt;
  }

  // Asks the back end to finish and waits, until `deadline`, for its confirmation that all was
  // stored. Only a "finished" that follows our "InputAudioEnd" confirms: frames that arrived before
  // it are handled as on an open connection, and one that ended the stream is a break.
  awaitable<Drain> finalize_drain(Conn& c, Clock::time_point deadline) {
    using K = Drain::Kind;
    while (!c.inbox->items.empty()) {
      auto m = std::move(c.inbox->items.front());
      c.inbox->items.pop_front();
      if (auto r = handle_server_message(c, m)) {
        if (*r == CloseReason::PersistError) co_return Drain{K::Failed, "transcript persistence failed"};
        co_return Drain{K::Broken, std::string("Soniox stream ended before InputAudioEnd (") + reason_text(*r) + ")"};
      }
    }
    auto sent = co_await c.ws->send_text("InputAudioEnd");
    if (!sent) co_return Drain{K::Broken, "Soniox EOS send failed"};
    const auto drain_ms = ms_count(deadline - Clock::now());
    const std::string timed_out = "Soniox EOS drain timed out before finished";
    while (true) {
      if (Clock::now() >= deadline) {
        log::warn(kLogTarget, "drain: window elapsed before finished", {{"speaker", letter_}, {"drain_ms", drain_ms}});
        co_return Drain{K::Failed, timed_out};
      }
      if (c.inbox->items.empty()) {
        (void)co_await wake_.wait_until(deadline);
        if (c.inbox->items.empty() && Clock::now() >= deadline) {
          log::warn(kLogTarget, "drain: timeout waiting for finished", {{"speaker", letter_}, {"drain_ms", drain_ms}});
          co_return Drain{K::Failed, timed_out};
        }
        continue;  // the deadline is checked before any frame is taken (the guard drops the transport at it)
      }
      auto m = std::move(c.inbox->items.front());
      c.inbox->items.pop_front();
      switch (m.kind) {
        case ws::MessageKind::Ended:
          co_return Drain{K::Broken, "Soniox stream ended before finished"};
        case ws::MessageKind::Error:
          log::debug(kLogTarget, "drain: recv error during finalize", {{"speaker", letter_}, {"error", m.data}});
          co_return Drain{K::Broken, "Soniox EOS receive failed: " + m.data};
        case ws::MessageKind::Closed:
        case ws::MessageKind::Binary:
          continue;
        case ws::MessageKind::Text:
          break;
      }
      auto frame = parse_server_frame(m.data);
      if (auto* bad = std::get_if<BadJsonFrame>(&frame)) {
        log::debug(kLogTarget, "drain: bad JSON frame — skipping", {{"speaker", letter_}, {"error", bad->error}});
        continue;
      }
      if (auto* s = std::get_if<SonioxFrame>(&frame)) {
        note_tokens(c, *s);
        emit(tokens_delta(letter_, session_seq_, *s));
        continue;
      }
      if (std::holds_alternative<FinishedFrame>(frame)) {
        emit(finished_delta(letter_, session_seq_));
        c.replay.clear();  // everything sent on this connection is confirmed
        co_return Drain{K::Confirmed, {}};
      }
      if (auto* e = std::get_if<ErrorFrame>(&frame)) {
        // The back end could not confirm the last transcript: the drain did not succeed.
        log::debug(kLogTarget, "drain: soniox error before finished", {{"speaker", letter_}, {"error_code", e->error_code}});
        co_return Drain{K::Failed, "Soniox error before finished"};
      }
      if (std::holds_alternative<PersistErrorFrame>(frame)) co_return Drain{K::Failed, "transcript persistence failed"};
    }
  }

  // Dormant: no connection until a chunk with speech arrives. A value means the task ends.
  awaitable<std::optional<SessionResult>> dormant_wait() {
    std::deque<AudioChunk> tail;
    while (true) {
      auto item = in_->pop();
      if (!item) {
        if (in_->closed) {
          log::info(kLogTarget, "stt pipeline closed (dormant)", {{"speaker", letter_}});
          co_return final_result(std::nullopt);
        }
        (void)co_await wake_.wait_until(far_future());
        continue;
      }
      if (std::holds_alternative<Muted>(*item)) continue;
      auto& chunk = std::get<AudioChunk>(*item);
      if (chunk.pcm.empty()) continue;
      if (tail.size() >= kPreRoll) tail.pop_front();
      const auto verdict = chunk.speech_verdict;
      const auto peak = chunk.raw_peak;
      const bool wake = wakes(chunk);
      tail.push_back(std::move(chunk));
      if (wake) {
        log::info(kLogTarget, "stt waking: speech after idle — fresh session + unsent tail",
                  {{"speaker", letter_},
                   {"speech_verdict", static_cast<std::uint64_t>(verdict)},
                   {"raw_peak", static_cast<std::int64_t>(peak)}});
        dormant_ = false;
        for (auto& b : tail) unsent_.push_back(std::move(b));
        co_return std::nullopt;
      }
    }
  }

  SessionConfig config_;
  Receiver<AudioFrame> rx_;
  SessionOptions opts_;
  const char* letter_ = "M";
  std::string ws_url_;
  std::optional<std::string> app_secret_;
  milliseconds backoff_{500};
  std::uint64_t session_seq_ = 0;
  Wakeup wake_;  // the session's one waiter: the reader, the pump and a connect attempt ring it
  std::shared_ptr<AudioIn> in_ = std::make_shared<AudioIn>();
  StopSender pump_stop_;  // ends the audio pump
  StopReceiver pump_stopped_;
  // Audio to send first on the next connection, oldest first: the unconfirmed audio of a broken
  // connection, then the wake tail.
  std::deque<AudioChunk> unsent_;
  unsigned attempts_after_close_ = 0;
  unsigned silent_ends_ = 0;
  std::optional<std::string> final_error_;
  bool dormant_ = false;
  bool previous_drain_failed_ = false;
  bool broke_ = false;
  bool persist_failed_ = false;
  SessionTuning tuning_;
};

}  // namespace

awaitable<SessionResult> run_session(SessionConfig config, Receiver<AudioFrame> audio_rx,
                                                 SessionOptions options) {
  Session session(std::move(config), std::move(audio_rx), std::move(options));
  co_return co_await session.run();
}

std::pair<Sender<AudioFrame>, rt::JoinHandle<SessionResult>> start_session(const rt::Runtime& runtime,
                                                                                       SessionConfig config,
                                                                                       SessionOptions options) {
  auto [tx, rx] = BoundedQueue<AudioFrame>::make(kAudioQueueCapacity);
  auto handle = rt::spawn(runtime, run_session(std::move(config), std::move(rx), std::move(options)));
  return {std::move(tx), std::move(handle)};
}

}  // namespace tulor::stt

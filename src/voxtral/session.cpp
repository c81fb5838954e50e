/*
 * Streams one channel's audio to the speech back end over a websocket and passes the transcript
 * frames on as events. Session::run repeats a cycle: connect, connected_loop until it yields a
 * CloseReason, a drain if the closing was deliberate, then the end, dormancy or a back-off before
 * the next connection. A detached read_loop fills the Inbox, and the session empties it between
 * audio frames and timers. Back-off, session number, wake tail and the memory of a failed drain
 * live in Session and survive reconnects; everything tied to one connection lives in Conn and goes
 * with it.
 */
#include "voxtral/session.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <functional>
#include <memory>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "lib/events.hpp"
#include "lib/startup.hpp"
#include "voxtral/diagnostics.hpp"
#include "voxtral/protocol.hpp"

namespace tulor::voxtral {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::uint64_t env_u64(const char* name, std::uint64_t def) { return env::number(name, def); }

// From 500 ms with a maximum of 3000 ms the waits run 500, 1000, 2000, 3000, 3000.
milliseconds next_backoff(milliseconds d, milliseconds max) { return std::min(d * 2, max); }

// The idle limit has one variable for channel 1 (default 60 s) and another for the rest (default
// 12 s); the peak thresholds are shared.
SessionTuning SessionTuning::from_env(std::uint8_t channel) {
  SessionTuning t;
  t.idle_close = channel == 1 ? milliseconds(env_u64("SONIOX_IDLE_CLOSE_MS", 60000))
                              : milliseconds(env_u64("SONIOX_IDLE_CLOSE_MS_M", 12000));
  // Capped before the cast: 40000 would not fit 16 bits and would turn negative, and then any
  // chunk would count as loud enough.
  t.resume_peak = static_cast<std::int16_t>(std::min<std::uint64_t>(env_u64("SONIOX_RESUME_PEAK", 600), 32767));
  t.resume_peak_hard =
      static_cast<std::int16_t>(std::min<std::uint64_t>(env_u64("SONIOX_RESUME_PEAK_HARD", 8000), 32767));
  return t;
}

// Zero switches the fail-safe finalize off.
milliseconds failsafe_finalize_from_env() { return milliseconds(env_u64("SONIOX_FAILSAFE_FINALIZE_MS", 4000)); }

// The websocket scheme follows the base: http becomes ws, https or no scheme at all becomes wss.
// Trailing slashes go first so that the appended path does not start with two. The meeting id is
// URL-encoded because it lands in the query string.
std::string build_ws_url(std::string_view base_url, std::uint8_t channel, const std::optional<std::string>& meeting_id) {
  std::string_view base = text::trim_trailing_slashes(text::trim(base_url));
  std::string ws;
  // A base shorter than the prefix is fine here: substr from position 0 just returns what there
  // is.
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

// Why connected_loop stopped. run() chooses by it whether to drain first and whether to end, go
// dormant or reconnect.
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

// A negative span becomes 0; cast directly to unsigned it would show up in the log as a huge
// number.
std::uint64_t ms_count(Clock::duration d) {
  const auto n = duration_cast<milliseconds>(d).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// Messages read off the websocket by the connection's reader, consumed by the session. Both run on
// the session's strand, so nothing here is locked.
struct Inbox {
  std::deque<ws::Message> items;
  // Set while someone waits for a message, empty otherwise.
  std::function<void()> waker;

  // The message is stored before the waker runs, so the woken waiter finds it. The waker is taken
  // out before the call and so fires once; several messages in a row do not wake the same wait
  // again.
  void push(ws::Message m) {
    items.push_back(std::move(m));
    if (waker) {
      auto w = std::move(waker);
      waker = nullptr;
      w();
    }
  }
};

// Holds its own references to connection and inbox, so it can outlast the Conn that started it.
// The first message that is neither text nor binary is the last one read.
awaitable<void> read_loop(std::shared_ptr<ws::Connection> conn, std::shared_ptr<Inbox> inbox) {
  while (true) {
    auto m = co_await conn->read();
    const auto kind = m.kind;
    inbox->push(std::move(m));
    // The two consumers stop at different points: connected_loop ends on Closed, while
    // finalize_drain skips Closed and ends on Ended. Without this extra message a drain would sit
    // out its whole window after the peer had closed.
    if (kind == ws::MessageKind::Closed) inbox->push(ws::Message{ws::MessageKind::Ended, {}});
    if (kind != ws::MessageKind::Text && kind != ws::MessageKind::Binary) co_return;
  }
}

// Waits for a message in `inbox` until `deadline`; false when the time ran out.
awaitable<bool> wait_inbox(Inbox& inbox, Clock::time_point deadline) {
  if (!inbox.items.empty()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // A push and a cancelled task both end the timer wait with the same error; this flag tells them
  // apart.
  auto woken = std::make_shared<bool>(false);
  inbox.waker = [&timer, woken] {
    *woken = true;
    timer.cancel();
  };
  try {
    co_await timer.async_wait(use_awaitable);
  } catch (const Aborted&) {
    if (!*woken) {
      inbox.waker = nullptr;
      throw;  // the task itself was cancelled
    }
  }
  // After a timeout the waker is still set and points at the local timer, so it must go before
  // this function returns.
  inbox.waker = nullptr;
  // Asks the queue and not the flag, so a message that arrives just as the time runs out still
  // counts.
  co_return !inbox.items.empty();
}

// The next audio item, waiting at most until `deadline` and returning early when `inbox` receives a
// message. Outer: empty when woken or timed out; inner: empty when the queue closed. An item is never
// lost: a wait cancelled after it claimed one still returns it.
awaitable<std::optional<std::optional<AudioFrame>>> wait_audio(Receiver<AudioFrame>& rx, Inbox* inbox,
                                                               Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Timer, inbox and task cancellation all end the wait through this one signal, and `outer` marks
  // the last of them. Both are shared because the timer's handler can still run after this
  // function has returned.
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto outer = std::make_shared<bool>(false);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([sig](boost::system::error_code ec) {
    // A cancelled timer also calls its handler, with an error set; that must not fire the signal.
    if (!ec) sig->emit(asio::cancellation_type::terminal);
  });
  if (inbox) inbox->waker = [sig] { sig->emit(asio::cancellation_type::terminal); };
  // The wait is bound to our own signal, so forward the task's cancellation to it.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (slot.is_connected()) {
    slot.assign([sig, outer](asio::cancellation_type) {
      *outer = true;
      sig->emit(asio::cancellation_type::terminal);
    });
  }
  // as_tuple hands the error back as a value, so that the clean-up below runs before the outcome
  // is judged.
  auto [ec, v] = co_await rx.wait(asio::bind_cancellation_slot(sig->slot(), asio::as_tuple(use_awaitable)));
  if (slot.is_connected()) slot.clear();
  timer.cancel();
  if (inbox) inbox->waker = nullptr;
  // Cancellation of the task travels on as an exception, whereas a wake-up or a timeout is an
  // ordinary empty result.
  if (*outer) throw Aborted(asio::error::operation_aborted);
  if (ec == asio::error::operation_aborted) co_return std::nullopt;
  co_return std::optional<std::optional<AudioFrame>>(std::move(v));
}

// Moves a due time past `now` without leaving its grid. With next 100, period 30 and now 170, k is
// 70 / 30 + 1 = 3 and the result 190; the rounds at 130 and 160 are dropped, not made up for. The
// period must not be zero.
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
  // Time of the last transcript frame from the back end. The idle close is measured from here and
  // not from local sound.
  Clock::time_point last_soniox_frame_at;
  // Time of the last chunk that is_speech accepted; the fail-safe measures silence from it.
  Clock::time_point last_speech_at;
  Clock::time_point idle_next;
  Clock::time_point ping_next;
  Clock::time_point failsafe_next;
  Clock::duration failsafe_period{};
  FinalizeState fin;
  SessionDiagnostics diag;

  // Also runs when a cancelled task destroys its coroutine frame, where the awaited close() in
  // run() is never reached.
  ~Conn() {
    if (ws) ws->abort();
  }
};

class Session {
 public:
  Session(ToneShadowConfig config, Receiver<AudioFrame> rx, SessionOptions options)
      : config_(std::move(config)), rx_(std::move(rx)), opts_(std::move(options)) {
    // From here on the members are used, since the parameters have been moved from.
    letter_ = channel_letter(config_.channel);
    ws_url_ = build_ws_url(resolve_backend_url(), config_.channel, config_.meeting_id);
    app_secret_ = resolve_app_secret();
    backoff_ = opts_.timings.backoff_start;
    // Tuning given in the options replaces the environment's values as a whole; the two are not
    // merged.
    tuning_ = opts_.tuning ? *opts_.tuning : SessionTuning::from_env(config_.channel);
  }

  awaitable<SessionResult> run() {
    log::info(kLogTarget, "tone-shadow starting",
              {{"speaker", letter_},
               {"ws", ws_url_},
               {"idle_close_s", static_cast<std::uint64_t>(duration_cast<seconds>(tuning_.idle_close).count())}});
    while (true) {
      std::unique_ptr<Conn> conn;
      std::optional<std::string> build_error;
      co_await connect(conn, build_error);
      // An address that cannot be parsed would fail the same way on each retry, so it ends the
      // session instead of causing a back-off.
      if (build_error) co_return unexpected("tone-shadow build request: " + *build_error);

      const CloseReason reason = co_await connected_loop(*conn);

      // Closing, whatever the reason.
      conn->diag.log_record(letter_);
      // Empty means no drain was tried; otherwise it holds the drain's result. A drain makes sense
      // when this side chose to stop. With the other reasons the transport is broken or the back
      // end has already finished or reported an error.
      std::optional<SessionResult> drain;
      if (reason == CloseReason::IdleClose || reason == CloseReason::Muted || reason == CloseReason::PipelineClosed)
        drain = co_await finalize_drain(*conn);
      co_await conn->ws->close();
      const auto open_for = Clock::now() - conn->connected_at;
      // A connection that lasted long enough resets the back-off even if no transcript frame came,
      // as happens when nobody speaks.
      if (open_for >= opts_.timings.healthy_after) backoff_ = opts_.timings.backoff_start;
      const double secs = std::chrono::duration<double>(open_for).count();
      // Detached, so the report does not hold up the reconnect. Very short connections are not
      // reported.
      if (secs >= kMinReportedSeconds)
        rt::detach(report_usage(make_usage_report(letter_, secs), opts_.tokens), "usage report");
      // Drops the transport now, so that none stays open through the back-off or the dormant time
      // that may follow.
      conn.reset();

      switch (reason) {
        case CloseReason::PipelineClosed:
          // The failure of this last drain takes precedence; an earlier one is reported when the
          // last drain succeeded.
          if (drain && !*drain) co_return *drain;
          if (previous_drain_failed_) co_return unexpected(std::string("a previous Soniox session drain failed"));
          co_return SessionResult{};
        case CloseReason::PersistError:
          co_return unexpected(std::string("transcript persistence failed"));
        case CloseReason::IdleClose:
        case CloseReason::Muted: {
          if (drain && !*drain) {
            // The session goes on after a failed idle drain, but the failure is kept and turns the
            // final result into an error, since part of the transcript may not have been stored.
            previous_drain_failed_ = true;
            log::warn(kLogTarget, "tone-shadow idle drain failed", {{"speaker", letter_}, {"error", drain->error()}});
          }
          log::info(kLogTarget, "tone-shadow dormant (idle) — no billing, waiting for sound",
                    {{"speaker", letter_}, {"reason", reason_text(reason)}});
          // A value means the audio queue closed while dormant and the session is over.
          if (auto end = co_await dormant_wait()) co_return *end;
          break;  // woken: connect at once
        }
        case CloseReason::Finished:
        case CloseReason::SonioxError:
          log::info(kLogTarget, "tone-shadow session ended, reconnect",
                    {{"speaker", letter_}, {"reason", reason_text(reason)}});
          co_await wait_backoff();
          break;
        case CloseReason::SendErr:
        case CloseReason::RecvErr:
        case CloseReason::PingErr:
        case CloseReason::ServerClose:
          log::warn(kLogTarget, "tone-shadow transport interrupted — keeping capture alive and reconnecting",
                    {{"speaker", letter_},
                     {"reason", reason_text(reason)},
                     {"retry_ms", static_cast<std::uint64_t>(backoff_.count())}});
          co_await wait_backoff();
          break;
      }
    }
  }

 private:
  // Sleeps before it doubles, so the retry_ms logged ahead of the call is the wait that really
  // follows.
  awaitable<void> wait_backoff() {
    co_await rt::sleep_for(backoff_);
    backoff_ = next_backoff(backoff_, opts_.timings.backoff_max);
  }

  // Connecting: retries with back-off until a connection is open or the address is unusable.
  awaitable<void> connect(std::unique_ptr<Conn>& out, std::optional<std::string>& build_error) {
    while (true) {
      // Asked for again on each attempt, so a retry does not reuse an old token. If none can be
      // had, the connection is tried without the Authorization header.
      std::optional<std::string> token;
      if (config_.meeting_id && opts_.tokens) {
        auto t = co_await opts_.tokens();
        if (t) token = *t;
      }
      auto url = ws::parse_url(ws_url_);
      if (!url) {
        log::warn(kLogTarget, "tone-shadow build request", {{"speaker", letter_}, {"error", url.error()}});
        build_error = url.error();
        co_return;
      }
      std::vector<std::pair<std::string, std::string>> headers;
      // A value that is not allowed in a header is left out, and the connection is tried without
      // it.
      if (app_secret_ && ws::valid_header_value(*app_secret_)) headers.emplace_back("X-App-Secret", *app_secret_);
      if (token && ws::valid_header_value(*token)) headers.emplace_back("Authorization", "Bearer " + *token);

      auto opened = co_await ws::Connection::open(*url, std::move(headers), opts_.timings.transport);
      if (!opened) {
        log::warn(kLogTarget, "tone-shadow connect failed (fail-open)", {{"speaker", letter_}, {"error", opened.error()}});
        // The sound that woke the session is given up after a failed attempt, so it is not sent
        // late once a connection does open. Frames still in the audio queue are not touched.
        wake_tail_.clear();
        co_await wait_backoff();
        continue;
      }
      // Counts opened connections, not attempts. The number goes out with each transcript event,
      // so the receiver can tell the connections apart.
      ++session_seq_;
      log::info(kLogTarget, "tone-shadow connected", {{"speaker", letter_}, {"session_seq", session_seq_}});
      auto conn = std::make_unique<Conn>();
      conn->ws = std::move(*opened);
      conn->connected_at = Clock::now();
      // The back-off is not reset here: a peer that accepts and at once hangs up must not be
      // re-dialled at the shortest interval forever. It resets once the connection proves healthy.
      while (!wake_tail_.empty()) {
        // The tail is sent before connected_loop takes anything from the queue, which keeps the
        // sound in the order it was recorded.
        auto buf = std::move(wake_tail_.front());
        wake_tail_.pop_front();
        auto sent = co_await conn->ws->send_binary(buf.data(), buf.size());
        // The rest of the tail is dropped, yet the connection is still handed over; connected_loop
        // judges whether it works.
        if (!sent) {
          log::debug(kLogTarget, "tone-shadow wake-tail send failed", {{"speaker", letter_}, {"error", sent.error()}});
          wake_tail_.clear();
        }
      }
      out = std::move(conn);
      co_return;
    }
  }

  void set_up(Conn& c) {
    const auto now = Clock::now();
    c.last_soniox_frame_at = now;
    c.idle_next = now;  // the first idle check comes at once
    c.ping_next = now + opts_.timings.ping_period;
    const auto ff = opts_.failsafe_finalize ? *opts_.failsafe_finalize : failsafe_finalize_from_env();
    c.fin = FinalizeState(ff, c.connected_at);
    c.last_speech_at = now;
    // With the fail-safe off the check still has a period of its own, because connected_loop needs
    // a due time for it.
    c.failsafe_period = ff.count() == 0 ? Clock::duration(opts_.timings.failsafe_off_period)
                                        : Clock::duration(opts_.timings.failsafe_period);
    c.failsafe_next = now + c.failsafe_period;
    // Started last, with shared copies of connection and inbox, so the reader does not depend on
    // the Conn staying alive.
    asio::co_spawn(c.ws->executor(), read_loop(c.ws, c.inbox), asio::detached);
  }

  // Connected: one source per pass, always looked at in the same order.
  awaitable<CloseReason> connected_loop(Conn& c) {
    // Must come first: until then the due times, the fail-safe state and the reader are not set.
    set_up(c);
    while (true) {
      std::optional<AudioFrame> item;
      // Each handled source leads back to the top, so waiting audio goes ahead of timers, and
      // timers go ahead of server messages. A message is handled when no audio is queued and no
      // timer is due.
      const auto got = rx_.try_recv(item);
      if (got == Receiver<AudioFrame>::TryResult::Item) {
        if (auto r = co_await on_audio(c, std::move(*item))) co_return *r;
        continue;
      }
      if (got == Receiver<AudioFrame>::TryResult::Closed) co_return pipeline_closed();

      auto now = Clock::now();
      if (now >= c.idle_next) {
        c.idle_next = now + opts_.timings.idle_check_period;  // a late check shifts the next ones
        // Counts the time without transcript frames: audio that keeps flowing but yields no text
        // still leads to an idle close.
        if (now - c.last_soniox_frame_at >= tuning_.idle_close) {
          log::info(kLogTarget, "tone-shadow idle — finalize-drain then close (wakes on sound)",
                    {{"speaker", letter_},
                     {"idle_s", static_cast<std::uint64_t>(duration_cast<seconds>(tuning_.idle_close).count())}});
          dormant_ = true;
          co_return CloseReason::IdleClose;
        }
        continue;
      }
      if (now >= c.failsafe_next) {
        // Unlike the idle check, this one and the ping keep their original rhythm after a delay.
        c.failsafe_next = skip_missed(c.failsafe_next, c.failsafe_period, now);
        if (auto r = co_await failsafe_check(c, now)) co_return *r;
        continue;
      }
      if (now >= c.ping_next) {
        c.ping_next = skip_missed(c.ping_next, opts_.timings.ping_period, now);
        auto sent = co_await c.ws->ping();
        if (!sent) {
          log::warn(kLogTarget, "tone-shadow ping send failed", {{"speaker", letter_}, {"error", sent.error()}});
          co_return CloseReason::PingErr;
        }
        continue;
      }
      // One message per pass, so a burst from the server cannot hold up the audio.
      if (!c.inbox->items.empty()) {
        auto m = std::move(c.inbox->items.front());
        c.inbox->items.pop_front();
        if (auto r = handle_server_message(c, m)) co_return *r;
        continue;
      }
      // Sleeps no longer than until the nearest due time. Audio or a server message ends the wait
      // sooner.
      const auto deadline = std::min({c.idle_next, c.failsafe_next, c.ping_next});
      auto waited = co_await wait_audio(rx_, c.inbox.get(), deadline);
      // Empty means a message arrived or a timer is due, and the next pass finds out which. An
      // empty inner value means the queue has closed.
      if (waited) {
        if (!*waited) co_return pipeline_closed();
        if (auto r = co_await on_audio(c, std::move(**waited))) co_return *r;
      }
    }
  }

  CloseReason pipeline_closed() {
    log::info(kLogTarget, "tone-shadow pipeline closed", {{"speaker", letter_}});
    return CloseReason::PipelineClosed;
  }

  // Loudness counts only while the detector gives no verdict. A Silence verdict stands however
  // loud the chunk is, unlike in wakes().
  bool is_speech(const AudioChunk& ch) const {
    return (ch.speech_verdict == SpeechVerdict::NoVerdict && ch.raw_peak >= tuning_.resume_peak) ||
           ch.speech_verdict == SpeechVerdict::Speech;
  }

  // With the default thresholds a chunk judged Silence wakes the session at a peak of 9000 (at
  // least 8000) but not at 700, while 700 is enough (at least 600) when there is no verdict.
  bool wakes(const AudioChunk& ch) const {
    switch (ch.speech_verdict) {
      case SpeechVerdict::Speech: return true;
      case SpeechVerdict::Silence: return ch.raw_peak >= tuning_.resume_peak_hard;
      case SpeechVerdict::NoVerdict: return ch.raw_peak >= tuning_.resume_peak;
    }
    return false;
  }

  // Returns a reason to close, or nothing to go on. Chunks without speech are sent too; the speech
  // test merely moves the time from which the fail-safe counts silence.
  awaitable<std::optional<CloseReason>> on_audio(Conn& c, AudioFrame frame) {
    if (std::holds_alternative<Muted>(frame)) {
      log::info(kLogTarget, "tone-shadow muted — finalize-drain then close (no further billing)", {{"speaker", letter_}});
      dormant_ = true;
      co_return CloseReason::Muted;
    }
    auto& chunk = std::get<AudioChunk>(frame);
    if (chunk.pcm.empty()) co_return std::nullopt;
    if (is_speech(chunk)) c.last_speech_at = Clock::now();
    auto sent = co_await c.ws->send_binary(chunk.pcm.data(), chunk.pcm.size());
    if (!sent) {
      log::warn(kLogTarget, "tone-shadow send failed", {{"speaker", letter_}, {"error", sent.error()}});
      co_return CloseReason::SendErr;
    }
    co_return std::nullopt;
  }

  void emit(const OJson& payload) {
    try {
      events::emit(config_.event_name, payload);
    } catch (...) {
      // An event that cannot be delivered is lost; the session goes on.
    }
  }

  // Returns a reason to close, or nothing to go on. Binary messages and unreadable JSON are passed
  // over, so one bad frame does not cost the connection.
  std::optional<CloseReason> handle_server_message(Conn& c, const ws::Message& m) {
    switch (m.kind) {
      case ws::MessageKind::Closed:
      case ws::MessageKind::Ended:
        return CloseReason::ServerClose;
      case ws::MessageKind::Error:
        log::warn(kLogTarget, "tone-shadow recv error", {{"speaker", letter_}, {"error", m.data}});
        return CloseReason::RecvErr;
      case ws::MessageKind::Binary:
        return std::nullopt;
      case ws::MessageKind::Text:
        break;
    }
    auto frame = parse_server_frame(m.data);
    if (auto* bad = std::get_if<BadJsonFrame>(&frame)) {
      log::warn(kLogTarget, "tone-shadow: bad JSON frame — skipping", {{"speaker", letter_}, {"error", bad->error}});
      return std::nullopt;
    }
    if (auto* s = std::get_if<SonioxFrame>(&frame)) {
      const auto now = Clock::now();
      c.last_soniox_frame_at = now;
      backoff_ = opts_.timings.backoff_start;  // a transcript frame proves the connection healthy
      // Updates the pending-tail state that failsafe_check reads.
      c.fin.on_tokens(s->tokens, now);
      c.diag.record_transcript_frame(config_.channel, s->tokens, s->final_audio_proc_ms, s->total_audio_proc_ms);
      emit(tokens_delta(letter_, session_seq_, *s));
      return std::nullopt;
    }
    // Outside a drain this means the back end finished unasked, so run() reconnects after the
    // back-off.
    if (std::holds_alternative<FinishedFrame>(frame)) {
      emit(finished_delta(letter_, session_seq_));
      return CloseReason::Finished;
    }
    if (auto* e = std::get_if<ErrorFrame>(&frame)) {
      log::warn(kLogTarget, "tone-shadow soniox error", {{"speaker", letter_}, {"error_code", e->error_code}});
      emit(error_delta(letter_, session_seq_, *e));
      return CloseReason::SonioxError;
    }
    if (std::holds_alternative<PersistErrorFrame>(frame)) {
      log::error(kLogTarget, "tone-shadow transcript persistence failed", {{"speaker", letter_}});
      // Ends the whole session in run() without a reconnect, unlike the other errors the server
      // can report here.
      return CloseReason::PersistError;
    }
    return std::nullopt;
  }

  // Watches for recognised text that the back end leaves unfinished. It can warn about it once and
  // can ask for a finalize, and it returns a reason to close if that request cannot be sent.
  awaitable<std::optional<CloseReason>> failsafe_check(Conn& c, Clock::time_point now) {
    auto& f = c.fin;
    const auto silence = now - c.last_speech_at;
    const auto stall = now - f.last_token_change_at;
    const bool on = f.failsafe_finalize.count() != 0;
    // With a fail-safe of 4000 ms the warning comes once the tail has been pending for more than
    // 12000 ms. stuck_warned keeps later checks from repeating it.
    if (!f.stuck_warned && on && f.pending_since && f.pending && now - *f.pending_since > 3 * f.failsafe_finalize) {
      log::warn(kLogTarget, "tone-shadow pending tail stuck — endpoint/failsafe не запечатали, наблюдаем",
                {{"speaker", letter_},
                 {"pending_ms", ms_count(now - *f.pending_since)},
                 {"tokens_stall_ms", ms_count(stall)},
                 {"vad_silence_ms", ms_count(silence)}});
      f.stuck_warned = true;
    }
    // Both clocks must have run out: no local speech and no change in the tokens for the fail-safe
    // time. A speaker who is still talking, or text that is still changing, holds the request
    // back. finalize_gap sets the least distance between two requests.
    if (on && f.pending && !f.finalize_sent && silence >= f.failsafe_finalize && stall >= f.failsafe_finalize &&
        now - f.last_finalize_at >= opts_.timings.finalize_gap) {
      log::info(kLogTarget, "tone-shadow failsafe finalize — pending tail, endpoint never fired",
                {{"speaker", letter_}, {"silence_ms", ms_count(silence)}, {"tokens_stall_ms", ms_count(stall)}});
      auto sent = co_await c.ws->send_text("finalize");
      if (!sent) {
        log::warn(kLogTarget, "tone-shadow failsafe finalize send failed", {{"speaker", letter_}, {"error", sent.error()}});
        co_return CloseReason::SendErr;
      }
      c.diag.failsafe_finalize_count += 1;
      // Marked after the send succeeded; a failed one closes the connection and the next starts
      // with fresh state. The time is read anew because the send may have suspended for a while.
      f.finalize_sent = true;
      f.last_finalize_at = Clock::now();
    }
    co_return std::nullopt;
  }

  // Asks the back end to finish and waits (bounded) for its confirmation that all was stored.
  awaitable<SessionResult> finalize_drain(Conn& c) {
    auto sent = co_await c.ws->send_text("InputAudioEnd");
    if (!sent) co_return unexpected(std::string("Soniox EOS send failed"));
    const auto window = opts_.timings.drain_window;
    // One deadline for the whole drain; messages that arrive do not extend it.
    const auto deadline = Clock::now() + window;
    const auto drain_ms = static_cast<std::uint64_t>(window.count());
    const std::string timed_out = "Soniox EOS drain timed out before finished";
    while (true) {
      // Needed besides the timeout below: wait_inbox returns at once while messages are queued, so
      // a steady stream of them could otherwise outlast the window.
      if (Clock::now() >= deadline) {
        log::warn(kLogTarget, "drain: window elapsed before finished", {{"speaker", letter_}, {"drain_ms", drain_ms}});
        co_return unexpected(timed_out);
      }
      if (!co_await wait_inbox(*c.inbox, deadline)) {
        log::warn(kLogTarget, "drain: timeout waiting for finished", {{"speaker", letter_}, {"drain_ms", drain_ms}});
        co_return unexpected(timed_out);
      }
      auto m = std::move(c.inbox->items.front());
      c.inbox->items.pop_front();
      switch (m.kind) {
        case ws::MessageKind::Ended:
          co_return unexpected(std::string("Soniox stream ended before finished"));
        case ws::MessageKind::Error:
          log::debug(kLogTarget, "drain: recv error during finalize", {{"speaker", letter_}, {"error", m.data}});
          co_return unexpected("Soniox EOS receive failed: " + m.data);
        // Not yet the end, since read_loop puts an Ended message right behind Closed.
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
      // The last words often come during the drain, so they are still passed on. The diagnostics
      // are left alone because run() has already logged them.
      if (auto* s = std::get_if<SonioxFrame>(&frame)) {
        emit(tokens_delta(letter_, session_seq_, *s));
        continue;
      }
      // The one successful way out: the back end has confirmed the end of the stream.
      if (std::holds_alternative<FinishedFrame>(frame)) {
        emit(finished_delta(letter_, session_seq_));
        co_return SessionResult{};
      }
      if (auto* e = std::get_if<ErrorFrame>(&frame)) {
        // The back end could not confirm the last transcript: the drain did not succeed.
        log::debug(kLogTarget, "drain: soniox error before finished", {{"speaker", letter_}, {"error_code", e->error_code}});
        co_return unexpected(std::string("Soniox error before finished"));
      }
      // During a drain this is a failed drain and not CloseReason::PersistError. After an idle or
      // muted close the session therefore goes dormant and reports the failure at its end.
      if (std::holds_alternative<PersistErrorFrame>(frame))
        co_return unexpected(std::string("transcript persistence failed"));
    }
  }

  // Dormant: no connection until a chunk with speech arrives. A value means the task ends.
  awaitable<std::optional<SessionResult>> dormant_wait() {
    while (true) {
      // No deadline here: there is no connection to ping and nothing to time out, just the next
      // frame or the closing of the queue.
      auto item = co_await rx_.wait();
      if (!item) {
        log::info(kLogTarget, "tone-shadow pipeline closed (dormant)", {{"speaker", letter_}});
        if (previous_drain_failed_) co_return SessionResult(unexpected(std::string("a previous Soniox session drain failed")));
        co_return SessionResult{};
      }
      // The connection is already closed, so a further mute changes nothing.
      if (std::holds_alternative<Muted>(*item)) continue;
      auto& chunk = std::get<AudioChunk>(*item);
      if (chunk.pcm.empty()) continue;
      // Keeps the last five chunks, the waking one included: the sixth pushes out the first.
      // connect() sends them ahead of new audio, so the start of the speech is not cut off.
      if (wake_tail_.size() >= 5) wake_tail_.pop_front();
      const auto verdict = chunk.speech_verdict;
      const auto peak = chunk.raw_peak;
      const bool wake = wakes(chunk);
      // Stored before the wake-up is acted on, so the waking chunk itself is part of the tail.
      wake_tail_.push_back(std::move(chunk.pcm));
      if (wake) {
        log::info(kLogTarget, "tone-shadow waking: speech after idle — fresh session + unsent tail",
                  {{"speaker", letter_},
                   {"speech_verdict", static_cast<std::uint64_t>(verdict)},
                   {"raw_peak", static_cast<std::int64_t>(peak)}});
        dormant_ = false;
        co_return std::nullopt;
      }
    }
  }

  ToneShadowConfig config_;
  Receiver<AudioFrame> rx_;
  SessionOptions opts_;
  const char* letter_ = "M";
  std::string ws_url_;
  std::optional<std::string> app_secret_;
  // The next wait before a reconnect. It grows in wait_backoff and falls back on a transcript
  // frame or after a long enough connection.
  milliseconds backoff_{500};
  std::uint64_t session_seq_ = 0;
  // Filled in dormant_wait and emptied in connect, either by sending or after a failure.
  std::deque<std::vector<std::uint8_t>> wake_tail_;
  bool dormant_ = false;
  // Set when an idle or muted drain fails and never cleared, so the session cannot end as a
  // success afterwards.
  bool previous_drain_failed_ = false;
  SessionTuning tuning_;
};

}  // namespace

awaitable<SessionResult> run_tone_shadow_session(ToneShadowConfig config, Receiver<AudioFrame> audio_rx,
                                                 SessionOptions options) {
  // The session lives in this coroutine's frame, so cancelling the task destroys it together with
  // an open connection.
  Session session(std::move(config), std::move(audio_rx), std::move(options));
  co_return co_await session.run();
}

// The caller feeds audio through the sender and reads the outcome from the handle. Frames can be
// queued before the connection is open; closing the queue is the normal way to end the session.
std::pair<Sender<AudioFrame>, rt::JoinHandle<SessionResult>> start_tone_shadow_session(ToneShadowConfig config,
                                                                                       SessionOptions options) {
  auto [tx, rx] = BoundedQueue<AudioFrame>::make(kAudioQueueCapacity);
  auto handle = rt::spawn(run_tone_shadow_session(std::move(config), std::move(rx), std::move(options)));
  return {std::move(tx), std::move(handle)};
}

}  // namespace tulor::voxtral

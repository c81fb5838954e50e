#pragma once
// The speech-to-text session: one long-lived task per captured channel (and per question dictation)
// that streams `AudioFrame` chunks to the back end's "/api/stt" websocket and turns its token frames
// into transcript events. It holds a connection only while useful: after a stretch without
// recognition, or on mute, it finishes the transcript, disconnects and waits for speech ("dormant").
// Transport failures never stop it: the audio after the last final token of a broken connection is
// sent again on the next one, so a break costs no words (it does leave the result unconfirmed). It
// ends when its queue closes (after confirming the last transcript, within the drain window), when
// the back end reports that storing the transcript failed, when the back end ends every connection
// without a word, or when its address cannot be used at all.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/queue.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/websocket.hpp"
#include "stt/audio_frame.hpp"
#include "stt/usage.hpp"

namespace tulor::stt {

/// Success only when the transcript up to the closing of the queue was confirmed by the back end.
using SessionResult = Result<void, std::string>;

/// A session's tunables.
struct SessionTuning {
  /// A connection without recognition for this long is finished and closed (the session sleeps).
  std::chrono::milliseconds idle_close{12000};
  /// The raw peak that wakes a sleeping session: of a chunk without a voice verdict, and (hard) of
  /// one the voice check called silence.
  std::int16_t resume_peak = 600;
  std::int16_t resume_peak_hard = 8000;
  /// Silence and no new token this long with a finalize pending sends one (the failsafe); 0
  /// switches the failsafe off.
  std::chrono::milliseconds failsafe_finalize{4000};
};

/// The tunables of every session the application starts, by channel: the composition root fills
/// them once from the environment; the defaults are the built-in values.
struct Settings {
  SessionTuning microphone;
  SessionTuning system_sound{.idle_close = std::chrono::milliseconds(60000)};

  const SessionTuning& for_channel(std::uint8_t channel) const { return channel == 1 ? system_sound : microphone; }
};

/// The waits the session's behaviour is built on. Tests shrink them; production uses the defaults.
struct SessionTimings {
  std::chrono::milliseconds idle_check_period{5000};
  std::chrono::milliseconds ping_period{15000};
  std::chrono::milliseconds failsafe_period{1000};
  std::chrono::milliseconds failsafe_off_period{3600 * 1000};
  std::chrono::milliseconds finalize_gap{1500};
  // The finalize drain's window. After the queue closes it is also the whole budget for the final
  // flush, at most one reconnect, the drain and the close, inside the starter's 10 s.
  std::chrono::milliseconds drain_window{9000};
  std::chrono::milliseconds backoff_start{500};
  std::chrono::milliseconds backoff_max{15000};
  // A connection that stays up this long has proved healthy and resets the back-off.
  std::chrono::milliseconds healthy_after{10000};
  // Connect + TLS, upgrade and single writes are bounded so that a hung peer cannot hold the
  // session past its starter's shutdown bounds (10 s for capture, 12 s for dictation).
  // Audio of the current connection after its last final token, replayed on the next connection
  // after a break so that the words in flight are recognised again.
  std::chrono::milliseconds replay_max{30000};
  // Audio read from the queue but not sent yet (while connecting or backing off).
  std::chrono::milliseconds unsent_max{120000};
  ws::Timeouts transport{std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5),
                         std::chrono::seconds(2)};
};

struct SessionOptions {
  SessionTimings timings;
  std::optional<SessionTuning> tuning;  // default: the built-in values of the session's channel (Settings{})
  // Bearer tokens for a meeting's connections and the usage reports; empty: none are sent.
  TokenSource tokens;
  // The client the usage reports go through; null: one made for each report.
  std::shared_ptr<http::Client> http;
  // The TLS context of the session's connections; null: the session makes one when it first
  // connects over "wss" and keeps it for its reconnects.
  std::shared_ptr<ws::TlsContext> tls;
  // This many connections in a row that ended without a single word while there was speech to
  // recognise (ended by a "finished" or error frame, a close, a reset or a failed write) end the
  // session, so that the starter tells the user.
  unsigned max_silent_server_ends = 3;
};

/// Spawns `run_session` on `runtime` with a fresh queue of 64 and returns the queue's
/// sending end and the task's join handle. Never fails.
std::pair<Sender<AudioFrame>, rt::JoinHandle<SessionResult>> start_session(const rt::Runtime& runtime,
                                                                                       SessionConfig config,
                                                                                       SessionOptions options = {});

awaitable<SessionResult> run_session(SessionConfig config, Receiver<AudioFrame> audio_rx,
                                                 SessionOptions options = {});

/// Twice `d`, at most `max`.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds d,
                                       std::chrono::milliseconds max = std::chrono::milliseconds(15000));
/// The websocket address for a base URL, a channel and an optional meeting id.
std::string build_ws_url(std::string_view base_url, std::uint8_t channel, const std::optional<std::string>& meeting_id);

}  // namespace tulor::stt

#pragma once
// The speech-to-text wire protocol: what the back end's frames mean, the transcript events built from
// them, and the per-connection finalize state that decides when to ask for a forced finalization.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace tulor::stt {

using Clock = std::chrono::steady_clock;

/// SipHash-1-3 (keys 0) over each counted token's text followed by 0x1F. Markers and tokens without
/// a non-empty text are skipped. Only used to notice that the token list changed.
std::uint64_t token_text_fingerprint(const OJson& tokens);

/// SipHash-1-3 with both keys 0.
std::uint64_t siphash13(std::string_view bytes);

// ---- frames from the back end -------------------------------------------------------------------

struct SonioxFrame {
  OJson tokens;  // as received; an empty array when missing
  std::uint64_t final_audio_proc_ms = 0;
  std::uint64_t total_audio_proc_ms = 0;
};
struct FinishedFrame {};
struct ErrorFrame {
  std::uint64_t error_code = 0;
  std::string error_message;
};
struct PersistErrorFrame {};
struct IgnoredFrame {};
/// Unparsable text; `error` says where parsing stopped, never what the text held.
struct BadJsonFrame {
  std::string error;
};

using ServerFrame = std::variant<SonioxFrame, FinishedFrame, ErrorFrame, PersistErrorFrame, IgnoredFrame, BadJsonFrame>;

/// Decodes one text frame.
ServerFrame parse_server_frame(std::string_view text);

// ---- transcript events ----------------------------------------------------------------------------

OJson tokens_delta(const char* letter, std::uint64_t session_seq, const SonioxFrame& f);
OJson finished_delta(const char* letter, std::uint64_t session_seq);
OJson error_delta(const char* letter, std::uint64_t session_seq, const ErrorFrame& f);

// ---- finalize state of one connection ------------------------------------------------------------

struct FinalizeState {
  std::chrono::milliseconds failsafe_finalize{4000};  // 0: failsafe off
  bool pending = false;
  std::optional<Clock::time_point> pending_since;
  bool finalize_sent = false;
  Clock::time_point last_finalize_at;
  bool stuck_warned = false;
  std::optional<std::uint64_t> last_fingerprint;
  Clock::time_point last_token_change_at;

  FinalizeState() = default;
  FinalizeState(std::chrono::milliseconds failsafe, Clock::time_point connected_at)
      : failsafe_finalize(failsafe),
        last_finalize_at(connected_at - std::chrono::seconds(10)),
        last_token_change_at(connected_at) {}

  /// Fingerprint bookkeeping and the marker rules for one "soniox" frame.
  void on_tokens(const OJson& tokens, Clock::time_point now);
  /// The marker rules alone ("<fin>", "<end>", words).
  void apply_markers(const OJson& tokens, Clock::time_point now);
};

}  // namespace tulor::stt

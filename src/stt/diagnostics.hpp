#pragma once
// Per-connection statistics of how the back end segments and finalizes the transcript. They hold
// counts and durations only, never text, and are logged once when the connection closes.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tulor::stt {

inline constexpr std::string_view kLogTarget = "tulor_assistant_lib::stt";

struct SessionDiagnostics {
  std::optional<std::uint64_t> segment_start;
  std::optional<std::uint64_t> segment_end;
  std::vector<std::uint64_t> segment_durations;
  std::vector<std::uint64_t> finalization_lags;
  std::optional<std::string> current_speaker;
  std::set<std::string> speakers;
  std::set<std::uint64_t> final_starts_seen;
  std::uint64_t speaker_transitions = 0;
  std::uint64_t failsafe_finalize_count = 0;

  /// One "soniox" frame of a connected session.
  void record_transcript_frame(std::uint8_t channel, const OJson& tokens, std::uint64_t final_audio_proc_ms,
                               std::uint64_t total_audio_proc_ms);
  void close_segment();
  /// Closes the open segment and logs the record.
  void log_record(const char* letter);
};

/// 0 for an empty list; else the element at index p*(n-1)/100 of the sorted values.
std::uint64_t percentile_u64(std::vector<std::uint64_t> values, std::uint64_t p);

}  // namespace tulor::stt

/*
 * Gathers timing and speaker figures from the final tokens of a connection and logs them as one
 * record. Final tokens widen the open segment, which ends at a marker token, at a change of
 * speaker or when the record is written; its length then joins the durations. The record reduces
 * durations and lags to percentiles.
 */
#include "stt/diagnostics.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace tulor::stt {

void SessionDiagnostics::record_transcript_frame(std::uint8_t channel, const OJson& tokens,
                                                 std::uint64_t final_ms, std::uint64_t total_ms) {
  // The lag is how far the final position trails the total: 4200 of 5000 adds 800. A final
  // position past the total is skipped, which keeps the unsigned subtraction from wrapping.
  if (final_ms >= 1 && final_ms <= total_ms) finalization_lags.push_back(total_ms - final_ms);
  if (!tokens.is_array()) return;
  for (const auto& tok : tokens) {
    if (!tok.is_object()) continue;
    auto text = tok.find("text");
    if (text != tok.end() && text->is_string()) {
      const auto& t = text->get_ref<const std::string&>();
      if (t == "<end>" || t == "<fin>") {
        close_segment();
        continue;
      }
    }
    auto fin = tok.find("is_final");
    if (fin == tok.end() || !fin->is_boolean() || !fin->get<bool>()) continue;
    auto st = tok.find("start_ms");
    if (st == tok.end() || !st->is_number_unsigned()) continue;
    const auto s = st->get<std::uint64_t>();
    // The start time serves as the token's identity, so a final token that is sent again does not
    // count twice.
    if (!final_starts_seen.insert(s).second) continue;
    std::uint64_t e = s;
    if (auto en = tok.find("end_ms"); en != tok.end() && en->is_number_unsigned()) e = en->get<std::uint64_t>();
    if (channel == 1) {
      auto sp = tok.find("speaker");
      if (sp != tok.end() && sp->is_string()) {
        const auto& who = sp->get_ref<const std::string&>();
        if (!who.empty() && who != "0") {
          // The old segment must close before this token widens it. Speaker "1" over 0 to 900
          // followed by speaker "2" from 1000 gives a duration of 900 and one transition; the
          // first named speaker gives none.
          if (current_speaker && *current_speaker != who) {
            close_segment();
            ++speaker_transitions;
          }
          speakers.insert(who);
          current_speaker = who;
        }
      }
    }
    segment_start = segment_start ? std::min(*segment_start, s) : s;
    segment_end = segment_end ? std::max(*segment_end, e) : e;
  }
}

void SessionDiagnostics::close_segment() {
  // With no final token since the last close there is nothing to add, so two markers in a row do
  // not produce an empty segment.
  if (segment_start && segment_end)
    segment_durations.push_back(*segment_end >= *segment_start ? *segment_end - *segment_start : 0);
  segment_start.reset();
  segment_end.reset();
}

std::uint64_t percentile_u64(std::vector<std::uint64_t> values, std::uint64_t p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Integer division rounds the index down: with 4 values and p = 95, 95 * 3 / 100 is 2, the third
  // smallest.
  const std::size_t idx = static_cast<std::size_t>(p * (values.size() - 1) / 100);
  return values[std::min(idx, values.size() - 1)];
}

void SessionDiagnostics::log_record(const char* letter) {
  close_segment();
  log::info(kLogTarget, "stt session diagnostics (no transcript text)",
            {{"speaker", letter},
             {"speaker_count", static_cast<std::uint64_t>(speakers.size())},
             {"speaker_transitions", speaker_transitions},
             {"finalized_segments", static_cast<std::uint64_t>(segment_durations.size())},
             {"segment_duration_p50_ms", percentile_u64(segment_durations, 50)},
             {"segment_duration_p95_ms", percentile_u64(segment_durations, 95)},
             {"finalization_lag_samples", static_cast<std::uint64_t>(finalization_lags.size())},
             {"finalization_lag_p50_ms", percentile_u64(finalization_lags, 50)},
             {"finalization_lag_p95_ms", percentile_u64(finalization_lags, 95)},
             {"failsafe_finalize_count", failsafe_finalize_count}});
}

}  // namespace tulor::stt

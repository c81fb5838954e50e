#pragma once
// What a speech-to-text session is fed and started with. The capture pipeline and question dictation
// build these; the session (stt/session.hpp) consumes them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events/events.hpp"

namespace tulor::stt {

/// The voice-activity verdict of one chunk.
enum class SpeechVerdict : std::uint8_t {
  Silence = 0,
  Speech = 1,
  NoVerdict = 2,  // no voice-activity model
};

/// 16-bit little-endian mono PCM at 16 kHz, normally 3200 bytes (100 ms).
struct AudioChunk {
  std::vector<std::uint8_t> pcm;
  std::int16_t raw_peak = 0;  // peak sample of the chunk before any gain
  SpeechVerdict speech_verdict = SpeechVerdict::NoVerdict;
};

/// The channel was muted: the session finishes its transcript and disconnects until speech returns.
struct Muted {};

using AudioFrame = std::variant<AudioChunk, Muted>;

/// Capacity of a session's audio queue.
inline constexpr std::size_t kAudioQueueCapacity = 64;

inline constexpr const char* kMeetingDeltaEvent = "tone-transcript-delta";
inline constexpr const char* kDictationDeltaEvent = "ask-dictation-delta";

struct SessionConfig {
  std::optional<std::string> meeting_id;  // none for dictation: no bearer token, no meeting_id query
  std::uint8_t channel = 0;               // 0 = microphone ("M"); anything else = system sound ("K")
  std::string event_name = kMeetingDeltaEvent;
  events::Emitter events;                 // where the session's `event_name` deltas go
};

/// "M" for channel 0, "K" otherwise.
inline const char* channel_letter(std::uint8_t channel) { return channel == 0 ? "M" : "K"; }

}  // namespace tulor::stt

#pragma once
// The local stand-in for the back end's speech-to-text and usage endpoints, so the live path can be
// seen working without the real recognition service: "/api/stt" answers audio with plain token
// frames (one word per stretch of sound, sealed with "<end>" after a pause), honours "finalize" with
// "<fin>" and "InputAudioEnd" with "finished"; POST "/api/usage" accepts reports. Like the real
// service, it can keep what it recognised for a meeting: each final word of a connection opened with
// a `meeting_id` is handed to `heard`, with the connection's `speaker` letter as its channel.
#include <cstdint>
#include <functional>
#include <string>

#include "fakes/http_server.hpp"

namespace tulor::fakes {

struct SttStandinOptions {
  std::int16_t loud_peak = 1500;      // a chunk whose peak reaches this is sound
  std::uint64_t pause_ms = 400;       // quiet that ends a stretch
  /// A final word of a meeting's connection: meeting id, channel ("M" or "K"), text, and when its
  /// sound began (milliseconds since the epoch). Called on the server's thread.
  std::function<void(const std::string& meeting_id, const std::string& channel, const std::string& text,
                     std::uint64_t ts_ms)>
      heard;
};

/// Adds the websocket "/api/stt" and POST "/api/usage" to `server`.
void add_stt_standin(HttpServer& server, SttStandinOptions options = {});

}  // namespace tulor::fakes

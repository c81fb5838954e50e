#pragma once
// The local stand-in for the back end's speech-to-text and usage endpoints, so the live path can be
// seen working without the real recognition service: "/api/stt" answers audio with plain token
// frames (one word per stretch of sound, sealed with "<end>" after a pause), honours "finalize" with
// "<fin>" and "InputAudioEnd" with "finished"; POST "/api/usage" accepts reports.
#include <cstdint>

#include "fakes/http_server.hpp"

namespace tulor::fakes {

struct SttStandinOptions {
  std::int16_t loud_peak = 1500;      // a chunk whose peak reaches this is sound
  std::uint64_t pause_ms = 400;       // quiet that ends a stretch
};

/// Adds the websocket "/api/stt" and POST "/api/usage" to `server`.
void add_stt_standin(HttpServer& server, SttStandinOptions options = {});

}  // namespace tulor::fakes

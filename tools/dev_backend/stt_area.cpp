// Live transcription: the recognition stand-in on the websocket "/api/stt" (a word per stretch of
// sound, so the live path can be seen working without the real service) and POST "/api/usage".
// What it hears for a meeting is kept as that meeting's transcript, as the real service does, so a
// meeting's card, summary and questions have something to work on.
#include <iostream>

#include "areas.hpp"
#include "fakes/stt_standin.hpp"

namespace tulor::dev_backend {

void add_stt_area(DevBackend& backend) {
  fakes::SttStandinOptions options;
  options.heard = [store = backend.store](const std::string& meeting_id, const std::string& channel,
                                          const std::string& text, std::uint64_t ts_ms) {
    store->add_transcript(meeting_id, channel, text, ts_ms);  // an unknown meeting keeps nothing
  };
  fakes::add_stt_standin(backend.server, std::move(options));
  std::cout << "  websocket " << backend.base_url << "/api/stt\n"
            << "  POST " << backend.base_url << "/api/usage\n";
}

}  // namespace tulor::dev_backend

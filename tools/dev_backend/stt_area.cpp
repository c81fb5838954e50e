// Live transcription: the recognition stand-in on the websocket "/api/stt" (a word per stretch of
// sound, so the live path can be seen working without the real service) and POST "/api/usage".
#include <iostream>

#include "areas.hpp"
#include "fakes/stt_standin.hpp"

namespace tulor::dev_backend {

void add_stt_area(DevBackend& backend) {
  fakes::add_stt_standin(backend.server);
  std::cout << "  websocket " << backend.base_url << "/api/stt\n"
            << "  POST " << backend.base_url << "/api/usage\n";
}

}  // namespace tulor::dev_backend

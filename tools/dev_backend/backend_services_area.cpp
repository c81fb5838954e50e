#include <cstdlib>
#include <iostream>

#include "areas.hpp"
#include "fakes/backend_fake.hpp"

namespace tulor::dev_backend {

void add_backend_services_area(DevBackend& b) {
  auto store = b.store;
  store->accept_token = b.token_active;
  // TULOR_DEV_ANSWER_PIECE_MS slows the streamed answers down, so a person (or a test taking
  // screenshots) can see an answer while it streams.
  if (const char* ms = std::getenv("TULOR_DEV_ANSWER_PIECE_MS")) {
    char* end = nullptr;
    const long v = std::strtol(ms, &end, 10);
    if (end && *end == '\0' && v >= 0 && v <= 10000) store->answer_piece_delay = std::chrono::milliseconds(v);
    else std::cerr << "dev_backend: TULOR_DEV_ANSWER_PIECE_MS ignored (0..10000 ms)\n";
  }
  fakes::register_backend_services(b.server, store);
  std::cout << "  health:            " << b.base_url << "/health\n"
            << "  meetings, profiles, account, legal, answers (/api/coach), knowledge base (/api/kb)\n"
            << "  account API:       " << b.base_url << "/api/v1/users/me\n";
}

}  // namespace tulor::dev_backend

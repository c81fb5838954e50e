#include <iostream>

#include "areas.hpp"
#include "fakes/backend_fake.hpp"

namespace tulor::dev_backend {

void add_backend_services_area(DevBackend& b) {
  auto store = std::make_shared<fakes::BackendStore>();
  store->accept_token = b.token_active;
  fakes::register_backend_services(b.server, store);
  b.keep_alive.push_back(store);
  std::cout << "  health:            " << b.base_url << "/health\n"
            << "  meetings, profiles, account, legal, answers (/api/coach), knowledge base (/api/kb)\n"
            << "  account API:       " << b.base_url << "/api/v1/users/me\n";
}

}  // namespace tulor::dev_backend

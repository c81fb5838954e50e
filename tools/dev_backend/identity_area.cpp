#include <iostream>

#include "areas.hpp"
#include "fakes/identity_provider.hpp"
#include "fakes/web_platform.hpp"

namespace tulor::dev_backend {

void add_identity_area(DevBackend& b) {
  auto idp = std::make_shared<fakes::FakeIdentityProvider>(b.server, b.realm_url);
  // Short-lived access tokens so that a session shows its renewal within a few minutes.
  idp->set_expires_in(300);
  auto platform = std::make_shared<fakes::FakeWebPlatform>(b.server, *idp);
  b.keep_alive.push_back(idp);
  b.token_active = [weak = std::weak_ptr<fakes::FakeIdentityProvider>(idp)](const std::string& token) {
    auto p = weak.lock();
    return p && p->access_token_active(token);
  };
  b.keep_alive.push_back(platform);
  std::cout << "  identity provider: " << idp->oidc_base() << "\n"
            << "  sign-in page:      " << b.base_url << "/login\n";
}

}  // namespace tulor::dev_backend

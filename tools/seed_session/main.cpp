// seed_session [--lifetime SECONDS] < token-reply.json
// Reads a token endpoint reply ({"access_token", "refresh_token", "expires_in", "id_token"}) and stores
// it as the signed-in session through the application's own session store, in the keychain the
// application uses (the Secret Service of the current D-Bus session). With --lifetime the access token
// is taken as fresh for that many seconds instead of its "expires_in", so a long end-to-end run does not
// need a renewal. Exits 0 when stored; the error goes to standard error otherwise.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "auth/session_store.hpp"
#include "auth/tokens.hpp"

int main(int argc, char** argv) {
  std::optional<std::uint64_t> lifetime;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lifetime") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (!end || *end || v == 0) {
        std::cerr << "seed_session: --lifetime needs a positive number of seconds\n";
        return 2;
      }
      lifetime = v;
    } else {
      std::cerr << "usage: seed_session [--lifetime SECONDS] < token-reply.json\n";
      return 2;
    }
  }
  const std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const std::uint64_t now = tulor::auth::system_unix_secs();
  auto parsed = tulor::auth::parse_token_response(body, now);
  if (!parsed) {
    std::cerr << "seed_session: " << parsed.error() << "\n";
    return 1;
  }
  tulor::auth::TokenBundle bundle;
  bundle.access_token = parsed->access_token;
  bundle.refresh_token = parsed->refresh_token;
  bundle.expires_at = parsed->expires_at;
  bundle.id_token = parsed->id_token;
  if (lifetime) bundle.expires_at = now + *lifetime;
  tulor::auth::SessionStore store(tulor::keychain::make_secret_service_keychain());
  auto stored = store.store_signed_in_session(bundle);
  if (!stored) {
    std::cerr << "seed_session: " << stored.error() << "\n";
    return 1;
  }
  std::cout << "seed_session: signed-in session stored\n";
  return 0;
}

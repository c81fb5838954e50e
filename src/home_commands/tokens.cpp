#include "home_commands/tokens.hpp"

namespace tulor::auth {

// Sign-in is not wired yet: nobody is signed in.
awaitable<Result<std::string, TokenError>> get_access_token() {
  co_return unexpected(TokenError{TokenError::Kind::Rejected, "not authenticated"});
}

http::Client& http_client() {
  static http::Client* client = [] {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.timeout = std::chrono::seconds(120);
    return new http::Client(o);
  }();
  return *client;
}

}  // namespace tulor::auth

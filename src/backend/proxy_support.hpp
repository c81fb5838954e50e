#pragma once
// What the back-end service commands share on top of the shared client (tokens.hpp, http_shared.hpp):
// the bearer token source (replaceable in tests) and the sending of one request with the send
// failure told apart from a reply whose body broke off.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "auth/http_shared.hpp"
#include "auth/tokens.hpp"

namespace tulor::backend {

using TokenResult = Result<std::string, auth::TokenError>;
using TokenProvider = std::function<awaitable<TokenResult>()>;

/// Replaces where bearer tokens come from (tests); an empty provider restores `auth::get_access_token`.
void set_token_provider(TokenProvider provider);
/// The signed-in user's access token from the installed source.
awaitable<TokenResult> access_token();
/// The text a command shows for a token failure (see auth::token_error_message).
inline std::string token_error_message(const auth::TokenError& e) { return auth::token_error_message(e); }

/// One exchange with a server: either the send failed before a status came, or a status came with
/// the body bytes read after it; `body_error` is set when reading the body failed part-way.
struct Exchange {
  auth::Sent raw;
  std::optional<http::Error> send_error;
  long status = 0;
  std::optional<http::Error> body_error;
  bool sent() const { return !send_error.has_value(); }
  const std::string& body() const;
};
/// Sends `req` through the shared client on the blocking pool.
awaitable<Exchange> send(http::Request req);

/// The assistant back end's base URL with every trailing "/" removed.
std::string backend_base();


/// Why `text` is not strict standard base64 (for error texts): the first fault found.
std::string base64_fault(std::string_view text);

/// Adds the JSON body of a proxy request: absent or null means no body.
void set_json_body(http::Request& req, const std::optional<Json>& body);

}  // namespace tulor::backend

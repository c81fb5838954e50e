#pragma once
// What the back-end service commands share on top of the shared client (tokens.hpp, http_shared.hpp):
// the bearer token source and the sending of one request with the send
// failure told apart from a reply whose body broke off.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "home_commands/http_shared.hpp"
#include "home_commands/tokens.hpp"
#include "lib/commands.hpp"

namespace tulor::svc {

using TokenResult = Result<std::string, auth::TokenError>;
using TokenProvider = std::function<awaitable<TokenResult>()>;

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

/// What the back-end commands are built with: the signed-in session and where their bearer tokens
/// come from.
struct Backend {
  std::shared_ptr<auth::Auth> auth;
  TokenProvider tokens;  // empty: `auth`'s own
};

/// The signed-in user's access token.
awaitable<TokenResult> access_token(Backend backend);
/// Sends `req` through the session's HTTP client on the blocking pool.
awaitable<Exchange> send(Backend backend, http::Request req);

/// A command body that runs `body` with `backend`.
using BackendBody = awaitable<OJson> (*)(Backend, cmd::CallContext, cmd::Args);
cmd::AsyncBody with_backend(Backend backend, BackendBody body);

/// The assistant back end's base URL with every trailing "/" removed.
std::string backend_base();


/// Why `text` is not strict standard base64 (for error texts): the first fault found.
std::string base64_fault(std::string_view text);

/// Adds the JSON body of a proxy request: absent or null means no body.
void set_json_body(http::Request& req, const std::optional<Json>& body);

}  // namespace tulor::svc

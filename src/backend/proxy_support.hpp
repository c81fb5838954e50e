#pragma once
// What the back-end service commands share on top of the shared client (tokens.hpp, http_shared.hpp):
// the bearer token source, the sending of one request with the send failure told apart from a reply
// whose body broke off, and `call`: the one way a command sends a request and reads the reply
// (http::read_reply) into its record or the text the user sees.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/services.hpp"
#include "core/http.hpp"
#include "core/http_reply.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "auth/http_shared.hpp"
#include "auth/tokens.hpp"
#include "cmd/commands.hpp"

namespace tulor::backend {

using TokenResult = Result<std::string, auth::TokenError>;
using TokenProvider = app::TokenProvider;

/// The text a command shows for a token failure (see auth::token_error_message).
inline std::string token_error_message(const auth::TokenError& e) { return auth::token_error_message(e); }

// How replies read: core/http_reply.hpp.
using Exchange = http::Exchange;
using Failure = http::Failure;
using ReplyRules = http::ReplyRules;
using http::read_reply;

/// The back-end commands' way to the back end: the signed-in session (its HTTP client and tokens)
/// and where their bearer tokens come from.
struct Link {
  std::shared_ptr<auth::Auth> auth;
  TokenProvider tokens;  // empty: `auth`'s own
};

/// The link the back-end commands of `services` use (its signed-in session and token source).
Link link_of(const app::Services& services);

/// The signed-in user's access token.
awaitable<TokenResult> access_token(Link link);
/// Sends `req` through the session's HTTP client on the blocking pool.
awaitable<Exchange> send(Link link, http::Request req);

/// Sends `req` (see `send`) and reads the reply by `rules`.
awaitable<Result<OJson, Failure>> call(Link link, http::Request req, ReplyRules rules = {});

/// A command body that runs `body` with `link`.
using LinkBody = awaitable<OJson> (*)(Link, cmd::CallContext, cmd::Args);
cmd::AsyncBody with_link(Link link, LinkBody body);

/// The assistant back end's base URL with every trailing "/" removed.
std::string backend_base();


/// Why `text` is not strict standard base64 (for error texts): the first fault found.
std::string base64_fault(std::string_view text);

/// Adds the JSON body of a proxy request: absent or null means no body.
void set_json_body(http::Request& req, const std::optional<Json>& body);

}  // namespace tulor::backend

#pragma once
// What the back-end service commands share on top of the shared client (tokens.hpp, http_shared.hpp):
// the bearer token source, the sending of one request with the send failure told apart from a reply
// whose body broke off, and `call`: the one way a command reads a reply into its record or the text
// the user sees.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/services.hpp"
#include "core/http.hpp"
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

/// Why a back-end call gave no record: the text the user sees, and whether a reply came at all.
struct Failure {
  std::string text;
  bool sent = true;  // false: the request got no reply (it may be tried again)
};

/// How a command's replies read. The defaults are those of the commands that hand the server's
/// answer to the page as it is (http::read_json_reply's rule).
struct ReplyRules {
  /// The text of a request that got no reply; null: "network: {e}".
  std::string (*not_sent)(const http::Error&) = nullptr;
  /// The text of a reply outside 2xx; null: "HTTP {status}: " and the first 500 characters of the body.
  std::string (*refused)(const Exchange&) = nullptr;
  /// The decoder of a 2xx reply's body into the command's record (it throws on a bad record); its
  /// failure, a body that is not JSON or one that broke off reads `unreadable` + why. Null: the
  /// body's JSON as the server wrote it (null when empty or 204).
  OJson (*record)(const Json&) = nullptr;
  const char* unreadable = "";
  /// Any 2xx reply is null, its body unread.
  bool ignore_body = false;
};

/// A received exchange read by `rules`.
Result<OJson, Failure> read_reply(const Exchange& ex, const ReplyRules& rules);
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

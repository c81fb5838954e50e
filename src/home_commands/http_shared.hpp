#pragma once
// What every back-end command shares besides the client itself (tokens.hpp): reading a reply into
// the JSON value or error text a page receives, the home-window check, and form encoding.
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tulor::auth {

using Sent = Result<http::Response, http::Error>;

/// The outcome of a proxied request as the page sees it:
/// - a send failure: "network: {e}";
/// - 204, or a 2xx with an empty body: null; other 2xx: the body's JSON ("parse JSON: {e}" when it
///   is not JSON; "read body: {e}" when the body broke off);
/// - any other status: "HTTP {status}: " and the first 500 characters of the body (lossy UTF-8;
///   empty when the body could not be read).
Result<Json, std::string> read_json_reply(const Sent& sent);

/// application/x-www-form-urlencoded value: unreserved bytes pass, a space becomes "+", every other
/// byte "%xx" with lower-case hex digits.
std::string form_urlencode(std::string_view s);

}  // namespace tulor::auth

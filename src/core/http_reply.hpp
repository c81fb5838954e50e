#pragma once
// Reading a back-end reply into the JSON value or the error text a page receives: one rule for
// every command that forwards a server's answer.
#include <string>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tulor::http {

/// A request's outcome as the client returns it.
using Sent = Result<Response, Error>;

/// The outcome of a forwarded request as the page sees it:
/// - a send failure: "network: {e}";
/// - 204, or a 2xx with an empty body: null; other 2xx: the body's JSON ("parse JSON: {e}" when it
///   is not JSON; "read body: {e}" when the body broke off);
/// - any other status: "HTTP {status}: " and the first 500 characters of the body (lossy UTF-8;
///   empty when the body could not be read).
/// `J` is `Json` (members sorted) or `OJson` (members in the order the server wrote them).
template <class J>
Result<J, std::string> read_json_reply(const Sent& sent);

extern template Result<Json, std::string> read_json_reply<Json>(const Sent&);
extern template Result<OJson, std::string> read_json_reply<OJson>(const Sent&);

}  // namespace tulor::http

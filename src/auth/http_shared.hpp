#pragma once
// What the sign-in requests share besides the client itself (tokens.hpp): form encoding and the
// wording of a refusal. Replies are read by http::read_reply (core/http_reply.hpp).
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/http_reply.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tulor::auth {

using Sent = http::Sent;

/// application/x-www-form-urlencoded value: unreserved bytes pass, a space becomes "+", every other
/// byte "%xx" with lower-case hex digits.
std::string form_urlencode(std::string_view s);

/// The text of the sign-in provider's refusal: "{what} {status text}: {body}".
std::string refusal_text(std::string_view what, const http::Exchange& ex);

}  // namespace tulor::auth

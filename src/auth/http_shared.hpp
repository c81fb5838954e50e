#pragma once
// What every back-end command shares besides the client itself (tokens.hpp): the home-window check
// and form encoding. Replies are read by http::read_json_reply (core/http_reply.hpp).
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

}  // namespace tulor::auth

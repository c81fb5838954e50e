#pragma once
// The one source of bearer tokens and the process-wide HTTP client for back-end calls.
#include <string>

#include "core/http.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tulor::auth {

struct TokenError {
  enum class Kind { Rejected, Transient };
  Kind kind;
  std::string message;
};

/// The signed-in user's access token, refreshed when it is about to expire.
awaitable<Result<std::string, TokenError>> get_access_token();

/// The process-wide HTTP client (connect time-out 10 s, request time-out 120 s), made on first use.
http::Client& http_client();

}  // namespace tulor::auth

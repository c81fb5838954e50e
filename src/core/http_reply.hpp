#pragma once
// Reading a server's reply into the record its caller wants or the text its user sees: one
// reading for every request, whatever sent it (`read_reply`, worded by the caller's `ReplyRules`),
// and the rule of the commands that forward a server's answer as it is (`read_json_reply`).
#include <optional>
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

/// A 2xx status: the request was taken.
constexpr bool is_success(long status) { return status >= 200 && status <= 299; }

/// One exchange with a server: either the send failed before a status came, or a status came with
/// the body bytes read after it; `body_error` is set when reading the body failed part-way.
struct Exchange {
  Sent raw;
  std::optional<Error> send_error;
  long status = 0;
  std::optional<Error> body_error;
  bool sent() const { return !send_error.has_value(); }
  const std::string& body() const;
};

/// The exchange that `sent` (a client's outcome) tells of.
Exchange exchange_of(Sent sent);

/// Why a reply gave no record: the text the user sees, and how it came about.
struct Failure {
  enum class Kind {
    NotSent,     // the request got no reply
    BrokenOff,   // a status came, the body broke off
    Refused,     // a status outside 2xx
    Unreadable,  // a 2xx whose body is not the record
  };
  std::string text;
  Kind kind = Kind::Refused;
  long status = 0;  // 0: no reply
  bool sent() const { return kind != Kind::NotSent; }
  /// Whether trying again later may succeed: no reply, a body that broke off, 408, 429 or 5xx.
  bool passing() const;
};

/// How a caller's replies read. The defaults are those of the commands that hand the server's
/// answer to the page as it is (read_json_reply's rule).
struct ReplyRules {
  /// The text of a request that got no reply; null: "network: {e}".
  std::string (*not_sent)(const Error&) = nullptr;
  /// The text of a reply outside 2xx; null: "HTTP {status}: " and the first 500 characters of the body.
  std::string (*refused)(const Exchange&) = nullptr;
  /// The decoder of a 2xx reply's body into the caller's record (it throws on a bad record); its
  /// failure, a body that is not JSON or one that broke off reads `unreadable` + why. Null: the
  /// body's JSON as the server wrote it (null when empty or 204).
  OJson (*record)(const Json&) = nullptr;
  const char* unreadable = "";
  /// Any 2xx reply is null, its body unread.
  bool ignore_body = false;
  /// The text of a reply whose body broke off, whatever its status; null: as above by the status.
  std::string (*broken_off)(const Error&) = nullptr;
  /// A status outside 2xx that also means done (read like a 2xx with its body unread); 0: none.
  long also_done = 0;
};

/// The status and error reading of `read_reply` alone, for a caller that decodes the body itself:
/// the failure, or none for a reply that `rules` take (a 2xx, or `also_done`) with its body whole.
std::optional<Failure> reply_failure(const Exchange& ex, const ReplyRules& rules);
/// A received exchange read by `rules` into the record.
Result<OJson, Failure> read_reply(const Exchange& ex, const ReplyRules& rules);

}  // namespace tulor::http

// Reading a reply by a caller's rules: which failure a reply is, its wording, whether it may pass,
// and the record of a reply that was taken.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/http_reply.hpp"

namespace tulor {
namespace {

using Kind = http::Failure::Kind;

// Builds the success side of Sent: the whole reply arrived, whatever its status. A 404 or 500 made
// here is still a value, and only the rules turn it into a failure.
http::Sent reply(long status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
// Builds the error side of Sent. With `status_seen` 0 nothing came back and the cases expect
// NotSent; any other number means a status was read before the body was cut.
http::Sent failed(long status_seen) {
  return unexpected(http::Error{http::Error::Kind::Network, "cut", status_seen});
}

// Worded the way the sign-in requests word theirs.
const http::ReplyRules kWorded{
    .not_sent = [](const http::Error& e) { return "ask request: " + e.message; },
    .refused = [](const http::Exchange& ex) { return "ask refused " + std::to_string(ex.status) + ": " + ex.body(); },
    .broken_off = [](const http::Error& e) { return "ask body: " + e.message; },
};
// With these rules a 2xx passes even when its body was cut, and so does a 404. Other refusals stay
// refusals in the default words, as the 410 row shows.
const http::ReplyRules kGoneIsDone{.ignore_body = true, .also_done = 404};
// The `unreadable` prefix words more than a body that does not parse: the last row of the table
// expects it for a 2xx body cut short too, where the kind is still BrokenOff.
const http::ReplyRules kRecord{
    .record = [](const Json& j) { return OJson(json::required<std::string>(j, "id")); },
    .unreadable = "bad record: ",
};

TEST(ReadReply, FailuresByKindWordingAndWhetherTheyPass) {
  struct Case {
    const char* what;
    http::Sent sent;
    const http::ReplyRules* rules;
    std::optional<Kind> kind;  // none: the reply is taken
    std::string text;
    // Rows that leave this out expect false. For taken replies it is not looked at, since the loop
    // moves on before that check.
    bool passing = false;
  };
  // Declared ahead of the table because the rows keep its address.
  const http::ReplyRules defaults{};
  // A cut refusal depends on the rules: with `broken_off` words the 503 becomes BrokenOff, "ask
  // body: cut"; without them the 502 stays Refused with nothing after "HTTP 502: ".
  const std::vector<Case> cases = {
      {"no reply, default words", failed(0), &defaults, Kind::NotSent, "network: " + http::error_text(failed(0).error()), true},
      {"no reply, worded", failed(0), &kWorded, Kind::NotSent, "ask request: cut", true},
      {"2xx cut short, worded", failed(200), &kWorded, Kind::BrokenOff, "ask body: cut", true},
      {"refusal cut short, worded: the cut is told, not the status", failed(503), &kWorded, Kind::BrokenOff, "ask body: cut", true},
      {"2xx cut short, default words", failed(200), &defaults, Kind::BrokenOff, "read body: " + http::error_text(failed(200).error()), true},
      {"refusal cut short, default words", failed(502), &defaults, Kind::Refused, "HTTP 502: ", true},
      {"refusal, worded", reply(401, "who"), &kWorded, Kind::Refused, "ask refused 401: who", false},
      {"408 may pass", reply(408, ""), &kWorded, Kind::Refused, "ask refused 408: ", true},
      {"429 may pass", reply(429, ""), &defaults, Kind::Refused, "HTTP 429: ", true},
      {"5xx may pass", reply(500, "down"), &defaults, Kind::Refused, "HTTP 500: down", true},
      {"404 is done where the rules say so", reply(404, "gone"), &kGoneIsDone, std::nullopt, ""},
      {"404 is refused elsewhere", reply(404, "gone"), &defaults, Kind::Refused, "HTTP 404: gone"},
      {"another refusal stays one beside also_done", reply(410, "old"), &kGoneIsDone, Kind::Refused, "HTTP 410: old"},
      {"2xx cut short, body ignored", failed(200), &kGoneIsDone, std::nullopt, ""},
      {"204 cut short, nothing expected", failed(204), &defaults, std::nullopt, ""},
      {"2xx cut short, record wanted", failed(200), &kRecord, Kind::BrokenOff, "bad record: " + http::error_text(failed(200).error()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto failure = http::reply_failure(http::exchange_of(c.sent), *c.rules);
    // Has to be an ASSERT: the lines below dereference both optionals, so a mismatch may not go
    // on.
    ASSERT_EQ(failure.has_value(), c.kind.has_value()) << (failure ? failure->text : "");
    if (!failure) continue;
    EXPECT_EQ(failure->kind, *c.kind);
    EXPECT_EQ(failure->text, c.text);
    EXPECT_EQ(failure->passing(), c.passing);
    // Independent of passing(): a lost connection passes but was not sent, a 401 was sent but does
    // not pass, and a cut 503 is both.
    EXPECT_EQ(failure->sent(), *c.kind != Kind::NotSent);
    // The whole reading fails the same way.
    const auto read = http::read_reply(http::exchange_of(c.sent), *c.rules);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, c.text);
  }
}

TEST(ReadReply, RecordsOfTakenReplies) {
  EXPECT_EQ(*http::read_reply(http::exchange_of(reply(200, R"({"id":"m1","x":1})")), kRecord), OJson("m1"));
  // An ignored body gives a null record, for the 404 taken as done and also for the 200 below that
  // did carry JSON.
  EXPECT_EQ(*http::read_reply(http::exchange_of(reply(404, "gone")), kGoneIsDone), OJson(nullptr));
  EXPECT_EQ(*http::read_reply(http::exchange_of(reply(200, "{}")), kGoneIsDone), OJson(nullptr));
  // Default: the server's JSON in its own member order; empty and 204 are null.
  EXPECT_EQ(json::dump(*http::read_reply(http::exchange_of(reply(200, R"({"b":1,"a":2})")), {})), R"({"b":1,"a":2})");
  // Empty text is not valid JSON, so the default reading has to turn it into null instead of
  // handing it to the parser.
  EXPECT_EQ(*http::read_reply(http::exchange_of(reply(200, "")), {}), OJson(nullptr));

  // A taken reply whose body is not the record: a failure of its own kind, never passing.
  for (const char* body : {"<html>", R"({"x":1})"}) {
    // "<html>" fails in the parser, while {"x":1} parses and then lacks `id`; both must end up
    // under the same kind and prefix.
    SCOPED_TRACE(body);
    const auto bad = http::read_reply(http::exchange_of(reply(200, body)), kRecord);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Kind::Unreadable);
    // Searching backwards from position 0 can match only at the start, so this pins the prefix and
    // leaves the detail after it open.
    EXPECT_EQ(bad.error().text.rfind("bad record: ", 0), 0u) << bad.error().text;
    EXPECT_FALSE(bad.error().passing());
  }
  const auto not_json = http::read_reply(http::exchange_of(reply(201, "<html>")), {});
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, Kind::Unreadable);
  EXPECT_EQ(not_json.error().text.rfind("parse JSON: ", 0), 0u);
}

}  // namespace
}  // namespace tulor

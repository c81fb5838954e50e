// The allow-listed proxies, the avatar calls and the meeting finish against a loopback back end.
#include <gmock/gmock.h>

#include "core/text.hpp"
#include "harness.hpp"
#include "backend/meetings_proxy.hpp"
#include "events/events.hpp"

namespace tulor::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The refused path is appended to this text, and the table compares the whole message.
constexpr const char* kPathMust =
    "path must be /api/meetings(/…), /api/profiles(/…), /api/account(/…) or a whitelisted /api/v1/legal endpoint, got: ";

// Answers every request with a small JSON body and records it.
class ProxyTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    server.route("*", "/*", [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, R"({"ok":true})"); });
  }
};

// One row of the request table. When error is set, nothing may be sent and the members after it
// are left at their defaults.
struct ProxyCase {
  std::string method;
  std::string path;
  std::string window;
  Json body;                            // null: the argument is left out
  std::optional<std::string> error;     // the command's text, or...
  std::string sent_method;              // ...exactly what the server received
  Headers sent_headers;
  std::string sent_body;
};

// Runs each row through the proxy command and compares either the refusal text or the complete
// request the server got. The method goes out in upper case whatever its spelling in the row, so
// "get" arrives as GET and "Patch" as PATCH.
TEST_F(ProxyTest, MeetingsRequestTable) {
  const Headers bearer{{"authorization", "Bearer tok-1"}};
  // Content-type comes with a body only. An empty object is a body and is sent as "{}", while a
  // row with a null body sends neither the header nor any text.
  const Headers bearer_json{{"authorization", "Bearer tok-1"}, {"content-type", "application/json"}};
  // The main window may read profiles, switch the active one and read the transcript or turns of
  // one meeting. That last rule fits the exact path: an extra segment or a query string makes it
  // home only. Dots inside a query, as in "wait...", are not traversal, but "%2E%2E" is, being
  // ".." in percent form. A line break would end the request line early, so control characters are
  // refused, as are blanks and "#". "/api/accounts" and "/api/meetingsX" show that a matching
  // prefix must end at a segment boundary.
  const std::vector<ProxyCase> cases = {
      {"get", "/api/meetings?limit=20", "home", nullptr, {}, "GET", bearer, ""},
      {"POST", "/api/meetings", "home", nullptr, {}, "POST", bearer, ""},
      {"POST", "/api/meetings", "home", Json::object(), {}, "POST", bearer_json, "{}"},
      {"Patch", "/api/meetings/m1", "home", Json{{"title", "Планёрка"}}, {}, "PATCH", bearer_json, R"({"title":"Планёрка"})"},
      {"DELETE", "/api/meetings/m1", "home", nullptr, {}, "DELETE", bearer, ""},
      {"GET", "/api/profiles", "main", nullptr, {}, "GET", bearer, ""},
      {"POST", "/api/profiles/p1/set-active", "main", nullptr, {}, "POST", bearer, ""},
      {"GET", "/api/meetings/search?q=wait...", "home", nullptr, {}, "GET", bearer, ""},
      {"GET", "/api/meetings/m1/transcript", "main", nullptr, {}, "GET", bearer, ""},
      {"GET", "/api/meetings/m1/turns", "main", nullptr, {}, "GET", bearer, ""},
      {"GET", "/api/account/usage", "home", nullptr, {}, "GET", bearer, ""},
      {"DELETE", "/api/account/sessions/", "home", nullptr, {}, "DELETE", bearer, ""},
      {"DELETE", "/api/account/sessions/s-2", "home", nullptr, {}, "DELETE", bearer, ""},
      {"POST", "/api/account/sessions/revoke-others", "home", nullptr, {}, "POST", bearer, ""},
      {"DELETE", "/api/account", "home", nullptr, {}, "DELETE", bearer, ""},
      {"GET", "/api/v1/legal/current-version", "home", nullptr, {}, "GET", bearer, ""},
      {"POST", "/api/v1/legal/accept", "home", Json{{"version", "1"}}, {}, "POST", bearer_json, R"({"version":"1"})"},
      // Refused before anything is sent.
      {"GET", "/api/meetings/../account", "home", nullptr, "path traversal not allowed: /api/meetings/../account"},
      {"GET", "/api/meetings/%2E%2E/x", "home", nullptr, "path traversal not allowed: /api/meetings/%2E%2E/x"},
      {"GET", "/api/meetingsX", "home", nullptr, std::string(kPathMust) + "/api/meetingsX"},
      {"PUT", "/api/accounts", "home", nullptr, std::string(kPathMust) + "/api/accounts"},
      {"POST", "/api/account/usage", "home", nullptr, "method POST not allowed for /api/account/usage"},
      {"GET", "/api/account", "home", nullptr, "method GET not allowed for /api/account"},
      {"GET", "/api/meetings", "main", nullptr, "unauthorized: home window only"},
      {"POST", "/api/meetings/m1/turns", "main", nullptr, "unauthorized: home window only"},
      {"GET", "/api/meetings/m1/x/transcript", "main", nullptr, "unauthorized: home window only"},
      {"GET", "/api/meetings/m1/transcript?all=1", "main", nullptr, "unauthorized: home window only"},
      {"GET", "/api/v1/legal/my-consents", "main", nullptr, "unauthorized: home window only"},
      {"PUT", "/api/meetings/1", "home", nullptr, "unsupported method: PUT"},
      {"GET", "/api/meetings/1\r\nX-Injected: 1", "home", nullptr,
       "path contains forbidden characters (control characters, spaces or \"#\")"},
      {"GET", "/api/meetings/a b", "home", nullptr, "path contains forbidden characters (control characters, spaces or \"#\")"},
      {"GET", "/api/profiles/p1#x", "main", nullptr, "path contains forbidden characters (control characters, spaces or \"#\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " from " + c.window);
    // Drops the requests of earlier rows, so the counts below belong to this row alone.
    server.clear_requests();
    Json payload{{"method", c.method}, {"path", c.path}};
    if (!c.body.is_null()) payload["body"] = c.body;
    auto r = call("meetings_api_request", payload, c.window);
    if (c.error) {
      // Both sides are optional strings, so a command that wrongly succeeds compares as empty
      // against the text and fails here.
      EXPECT_EQ(r.error, c.error);
      EXPECT_TRUE(server.requests().empty());
      continue;
    }
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(json::dump(*r.value), R"({"ok":true})");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.sent_method);
    // The path is forwarded unchanged, query included, and the slash at the end of the configured
    // base adds no second one.
    EXPECT_EQ(reqs[0].target, c.path);
    EXPECT_EQ(own_headers(reqs[0]), c.sent_headers);
    EXPECT_EQ(reqs[0].body, c.sent_body);
  }
}

TEST_F(ProxyTest, TokenFailuresComeBeforeSendingAndBeforeTheMethodCheck) {
  // PUT is not supported for this path, and a signed-in call says so in the table above. Without a
  // token the answer is "not authenticated" instead, which shows that the token is asked for
  // first.
  sign_out();
  EXPECT_EQ(call("meetings_api_request", {{"method", "PUT"}, {"path", "/api/meetings/1"}}).error, "not authenticated");
  token_transient();
  EXPECT_EQ(call("meetings_api_request", {{"method", "GET"}, {"path", "/api/profiles"}}).error,
            "Сервер временно недоступен. Попробуйте ещё раз.");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProxyTest, RepliesBecomeJsonOrErrorTexts) {
  // 2000 letters come in and 500 are expected in the error text. At two bytes a letter that is
  // 1000 of 4000 bytes, with no letter cut in half.
  std::string cyr;
  for (int i = 0; i < 2000; ++i) cyr += "ж";
  std::string cyr500;
  for (int i = 0; i < 500; ++i) cyr500 += "ж";
  // Either value or error_prefix is set, never both. An empty value tells the loop to expect an
  // error.
  struct ReplyCase {
    fakes::Reply reply;
    std::optional<std::string> value;
    std::optional<std::string> error_prefix;
  };
  fakes::Reply no_content;
  no_content.status = 204;
  // No content, an empty body and a literal null all become JSON null. In the 201 row "z" stays
  // before "a", so the order of keys survives the proxy. A success reply that is not JSON is an
  // error, while an error reply is passed on as text, which leaves the code and meeting id in the
  // 409 body available to the caller.
  const std::vector<ReplyCase> cases = {
      {no_content, "null", {}},
      {fakes::Reply::json(200, ""), "null", {}},
      {fakes::Reply::json(200, "null"), "null", {}},
      {fakes::Reply::json(201, R"({"z":1,"a":[true]})"), R"({"z":1,"a":[true]})", {}},
      {fakes::Reply::text(200, "<html>"), {}, "parse JSON: "},
      {fakes::Reply::text(500, cyr), {}, "HTTP 500: " + cyr500},
      {fakes::Reply::text(404, ""), {}, "HTTP 404: "},
      {fakes::Reply::json(409, R"({"detail":{"code":"meeting_already_active","meeting_id":"m-9"}})"), {},
       R"(HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"m-9"}})"},
  };
  for (const auto& c : cases) {
    // The handler refers to the loop's current row. That holds because the call below finishes
    // before the row changes.
    server.route("*", "/api/meetings", [&](const fakes::RecordedRequest&) { return c.reply; });
    auto r = call("meetings_api_request", {{"method", "GET"}, {"path", "/api/meetings"}});
    if (c.value) {
      ASSERT_TRUE(r.value) << r.error.value_or("");
      EXPECT_EQ(json::dump(*r.value), *c.value);
    } else {
      ASSERT_TRUE(r.error);
      // Only the parse error is matched by its beginning, as the rest is the JSON parser's own
      // wording. Other errors are compared whole, despite the name of the member.
      if (c.error_prefix->rfind("parse JSON: ", 0) == 0) EXPECT_THAT(*r.error, StartsWith(*c.error_prefix));
      else EXPECT_EQ(*r.error, *c.error_prefix);
    }
  }
}

TEST_F(ProxyTest, UnreachableBackEndIsANetworkError) {
  // The token is still good, so the call gets as far as connecting and fails there. Only the
  // prefix is checked, since what follows depends on the system.
  setenv("TULOR_ASSISTANT_BACKEND_URL", "http://127.0.0.1:1", 1);
  auto r = call("meetings_api_request", {{"method", "GET"}, {"path", "/api/profiles"}});
  ASSERT_TRUE(r.error);
  EXPECT_THAT(*r.error, StartsWith("network: "));
}

TEST_F(ProxyTest, WebAccountRequestTable) {
  struct Case {
    std::string method, path, window;
    Json body;
    std::optional<std::string> error;
    std::string sent_method;
  };
  // Here method and path must match an allowed pair exactly: DELETE on a path that takes GET and
  // PUT is refused, and so is the same path with a trailing slash. The refusal quotes both. The
  // window name is matched exactly as well, so "Home" does not pass for "home".
  const std::vector<Case> cases = {
      {"get", "/api/v1/users/me", "home", nullptr, {}, "GET"},
      {"PUT", "/api/v1/users/me", "home", Json{{"name", "Аня"}}, {}, "PUT"},
      {"post", "/api/v1/auth/send-verification", "home", nullptr, {}, "POST"},
      {"DELETE", "/api/v1/users/me", "home", nullptr, "path not allowed: DELETE /api/v1/users/me"},
      {"GET", "/api/v1/users/me/", "home", nullptr, "path not allowed: GET /api/v1/users/me/"},
      {"GET", "/api/meetings", "main", nullptr, "unauthorized: home window only"},
      {"GET", "/api/v1/users/me", "Home", nullptr, "unauthorized: home window only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " from " + c.window);
    server.clear_requests();
    // The key is added only for rows with a body, so the others test a missing argument and not an
    // explicit null.
    Json payload{{"method", c.method}, {"path", c.path}};
    if (!c.body.is_null()) payload["body"] = c.body;
    auto r = call("kesta_api_request", payload, c.window);
    if (c.error) {
      EXPECT_EQ(r.error, c.error);
      EXPECT_TRUE(server.requests().empty());
      continue;
    }
    ASSERT_FALSE(r.error) << *r.error;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.sent_method);
    EXPECT_EQ(reqs[0].target, c.path);  // the configured base had trailing slashes
    // Built in the order the headers are expected in: authorization first, then content-type if
    // there is a body.
    Headers want{{"authorization", "Bearer tok-1"}};
    if (!c.body.is_null()) want.emplace_back("content-type", "application/json");
    EXPECT_EQ(own_headers(reqs[0]), want);
    EXPECT_EQ(reqs[0].body, c.body.is_null() ? "" : json::dump(c.body));
  }
}

TEST_F(ProxyTest, WebAccountGoesToItsOwnBaseWhileMeetingsStayOnTheBackEnd) {
  // A second server stands for the account service, so a request sent to the wrong base shows up
  // in the wrong list.
  fakes::HttpServer platform;
  platform.route("*", "/*", [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, "{}"); });
  // Replaces the address after the table was built, so the command has to read it at the time of
  // the call.
  setenv("TULOR_KESTA_API_BASE", platform.base_url().c_str(), 1);
  ASSERT_FALSE(call("kesta_api_request", {{"method", "GET"}, {"path", "/api/v1/users/me"}}).error);
  ASSERT_FALSE(call("kesta_delete_avatar", Json::object()).error);
  ASSERT_FALSE(call("meetings_api_request", {{"method", "GET"}, {"path", "/api/profiles"}}).error);
  // The two are the account read and the avatar delete; the profiles call must be the only one on
  // the fixture's server.
  EXPECT_EQ(platform.requests().size(), 2u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/api/profiles");
}

TEST_F(ProxyTest, AvatarUploadChecksTypeSizeAndEncoding) {
  // The file name stays the same in all uploads, so type, content and window are what the cases
  // vary.
  auto upload = [&](const std::string& mime, const std::string& b64, const std::string& window = "home") {
    return call("kesta_upload_avatar", {{"fileName", "я.png"}, {"mime", mime}, {"dataBase64", b64}}, window);
  };
  const std::string too_big = "Файл больше 2 МБ. Выберите картинку поменьше.";
  // The type and content are fine here, so the refusal comes from the window alone.
  EXPECT_EQ(upload("image/png", "iVBO", "main").error, "unauthorized: home window only");
  // Types are compared literally. The unofficial "image/jpg", upper case and an added parameter
  // are all refused, although the picture itself may be fine.
  EXPECT_EQ(upload("image/jpg", "iVBO").error, "Подойдёт PNG, JPG или WebP.");
  EXPECT_EQ(upload("IMAGE/PNG", "iVBO").error, "Подойдёт PNG, JPG или WebP.");
  EXPECT_EQ(upload("image/png; q=1", "iVBO").error, "Подойдёт PNG, JPG или WebP.");
  // A data URL is not unpacked: its prefix holds characters outside the base64 alphabet, so
  // callers must pass the bare encoded text.
  EXPECT_THAT(upload("image/png", "data:image/png;base64,iVBO").error.value_or(""), StartsWith("файл не прочитался: "));
  EXPECT_THAT(upload("image/png", "iVBO\niVBO").error.value_or(""), StartsWith("файл не прочитался: "));
  // Three characters without the closing "=" are refused, so padding is required here just as in
  // the knowledge-base upload.
  EXPECT_THAT(upload("image/png", "iVB").error.value_or(""), StartsWith("файл не прочитался: "));
  EXPECT_THAT(upload("image/png", "iVB=").error.value_or(""), StartsWith("файл не прочитался: "));  // stray bits
  // Too long is refused by length alone, before decoding (this text is not even base64).
  EXPECT_EQ(upload("image/webp", std::string(2796212, '!')).error, too_big);
  // One byte over the limit. 2097153 bytes and the allowed 2097152 both encode to 699051 groups of
  // four, or 2796204 characters, so the length of the text cannot tell them apart and the decoded
  // size has to be checked too.
  EXPECT_EQ(upload("image/png", text::base64_encode(std::string(2097153, 'x'))).error, too_big);
  EXPECT_TRUE(server.requests().empty());

  // Exactly 2 × 1024 × 1024 bytes, the largest picture accepted, so the limit is inclusive. The
  // byte 0x89 is not valid UTF-8 by itself, so the data must pass through as raw bytes.
  const std::string picture(2097152, '\x89');
  auto r = upload("image/jpeg", text::base64_encode(picture));
  ASSERT_FALSE(r.error) << *r.error;
  auto reqs = server.requests();
  // None of the refused uploads above sent anything, so this one request is the accepted picture.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/users/me/avatar");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
  auto parts = fakes::parse_multipart(reqs[0]);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "file");
  // The name outside ASCII is expected back unchanged, and the part's type is the one the caller
  // gave, not one derived from the ".png" ending.
  EXPECT_EQ((*parts)[0].filename, "я.png");
  EXPECT_EQ((*parts)[0].content_type, "image/jpeg");
  EXPECT_EQ((*parts)[0].data, picture);
}

// The delete carries the token but no body, and therefore no content-type header.
TEST_F(ProxyTest, AvatarDeleteSendsABareDelete) {
  EXPECT_EQ(call("kesta_delete_avatar", Json::object(), "main").error, "unauthorized: home window only");
  ASSERT_FALSE(call("kesta_delete_avatar", Json::object()).error);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].target, "/api/v1/users/me/avatar");
  EXPECT_EQ(own_headers(reqs[0]), (Headers{{"authorization", "Bearer tok-1"}}));
  EXPECT_EQ(reqs[0].body, "");
}

// ---- meeting finish --------------------------------------------------------------------------------

class FinishTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // Each event is kept as "target name payload", with "*" for an event that names no window. The
    // callback uses this fixture's members, so the state must not emit after the fixture is gone.
    state = app::AppState::create(
        events::Emitter([this](const std::optional<std::string>& target, const std::string& name, const std::string& payload) {
          std::lock_guard lock(m);
          emitted.push_back((target ? *target : std::string("*")) + " " + name + " " + payload);
        }));
    // The hook is added after the base class built its table, so the table is built again below.
    // One mutex guards both tray and emitted, which callbacks may fill from another thread.
    services.hooks.set_tray_recording = [this](bool recording) {
      std::lock_guard lock(m);
      tray.push_back(recording);
    };
    table = application_table(services);
  }
  std::string open_meeting() {
    std::lock_guard lock(store->m);
    fakes::StoredMeeting mt;
    mt.id = store->make_id("mtg");
    mt.started_at = "2026-12-16T10:00:00Z";
    store->meetings.push_back(mt);
    state->meeting.lock()->current_meeting_id = mt.id;
    return mt.id;
  }
  // Copies the id out while the state is locked, so the result stays valid after the lock is
  // released.
  std::optional<std::string> current() { return state->meeting.lock()->current_meeting_id; }

  app::AppStatePtr state;
  std::mutex m;
  std::vector<std::string> emitted;
  std::vector<bool> tray;
};

// Without a current meeting the command succeeds with null and has no side effects: no request, no
// tray change and no event.
TEST_F(FinishTest, NoCurrentMeetingDoesNothing) {
  auto r = call("finish_current_meeting", Json::object(), "main", state);
  ASSERT_TRUE(r.value);
  EXPECT_TRUE(r.value->is_null());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(tray.empty());
  EXPECT_TRUE(emitted.empty());
}

TEST_F(FinishTest, FinishesWithAndWithoutDuration) {
  const std::string id = open_meeting();
  // Without a duration the request has neither a body nor a content-type.
  auto r = call("finish_current_meeting", Json::object(), "main", state);
  ASSERT_TRUE(r.value) << r.error.value_or("");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/api/meetings/" + id + "/finish");
  EXPECT_EQ(own_headers(reqs[0]), (Headers{{"authorization", "Bearer tok-1"}}));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(current(), std::nullopt);
  // Exactly one change, to "not recording", is reported to the tray.
  EXPECT_EQ(tray, std::vector<bool>{false});
  EXPECT_EQ(emitted, std::vector<std::string>{"* open-meeting \"" + id + "\""});

  server.clear_requests();
  // The comma operator empties the store first and then opens the second meeting, so back() below
  // is certain to be that one.
  const std::string id2 = (store->meetings.clear(), open_meeting());
  // A duration of zero is a value and is sent as such, unlike a missing one. The call comes from
  // the home window, which may finish a meeting too.
  ASSERT_TRUE(call("finish_current_meeting", {{"durationSec", 0u}}, "home", state).value);
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"duration_sec":0})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The server's handlers work on the same store, so its fields are read under its lock.
  std::lock_guard lock(store->m);
  EXPECT_TRUE(store->meetings.back().finished);
  EXPECT_EQ(store->meetings.back().duration_sec, 0u);
}

TEST_F(FinishTest, NotFoundCountsAsFinished) {
  // The store has no meeting with this id. Counting the 404 as done clears the slot; putting the
  // id back would make each later attempt end in the same 404.
  state->meeting.lock()->current_meeting_id = "gone";
  auto r = call("finish_current_meeting", {{"durationSec", 95u}}, "main", state);
  ASSERT_TRUE(r.value) << r.error.value_or("");
  EXPECT_EQ(server.requests().at(0).body, R"({"duration_sec":95})");
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(emitted, std::vector<std::string>{"* open-meeting \"gone\""});
}

TEST_F(FinishTest, IdWithReservedCharactersStaysInsideItsPathSegment) {
  // "/", "?" and "#" would otherwise start a new segment, the query or the fragment. They go out
  // as %2F, %3F and %23, which keeps "/finish" at the end of the path. The dots need no escape
  // once no slash follows them.
  state->meeting.lock()->current_meeting_id = "../x?y#z";
  // Accepts PATCH on any path, so the target is recorded whatever form it takes.
  server.route("PATCH", "/*", [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, "{}"); });
  ASSERT_TRUE(call("finish_current_meeting", Json::object(), "main", state).value);
  EXPECT_EQ(server.requests().at(0).target, "/api/meetings/..%2Fx%3Fy%23z/finish");
}

TEST_F(FinishTest, ServerErrorPutsTheIdBackAndCanBeRepeated) {
  const std::string id = open_meeting();
  std::string body;
  // 300 letters are sent and 200 are expected in the error text, a shorter cut than the 500
  // letters of the meetings proxy.
  for (int i = 0; i < 300; ++i) body += "ю";
  server.route("PATCH", "/api/meetings/*", [&](const fakes::RecordedRequest&) { return fakes::Reply::text(500, body); });
  auto r = call("finish_current_meeting", {{"durationSec", 7u}}, "main", state);
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "ю";
  EXPECT_EQ(r.error, "HTTP 500: " + first200);
  // The id is back in place after the failure, which is what lets the second call below send the
  // same request again.
  EXPECT_EQ(current(), id);
  // The tray is switched off even though the finish failed, but no page is told to open the
  // meeting.
  EXPECT_EQ(tray, std::vector<bool>{false});
  EXPECT_TRUE(emitted.empty());
  r = call("finish_current_meeting", {{"durationSec", 7u}}, "main", state);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Path and body must match, so a repeat neither loses the duration nor addresses another
  // meeting.
  EXPECT_EQ(reqs[0].target, reqs[1].target);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
}

TEST_F(FinishTest, FailuresBeforeTheReplyPutTheIdBack) {
  const std::string id = open_meeting();
  // The first failure happens at the token, before a request exists; the second, further down,
  // happens while connecting. Both have to restore the id.
  sign_out();
  EXPECT_EQ(call("finish_current_meeting", Json::object(), "main", state).error, "not authenticated");
  EXPECT_EQ(current(), id);
  EXPECT_TRUE(server.requests().empty());

  // Signing in again removes the first cause, so the next failure can only come from the address.
  sign_in("tok-1");
  setenv("TULOR_ASSISTANT_BACKEND_URL", "http://127.0.0.1:1", 1);
  auto r = call("finish_current_meeting", Json::object(), "main", state);
  EXPECT_THAT(r.error.value_or(""), StartsWith("network: "));
  EXPECT_EQ(current(), id);
  // One entry for each attempt: the tray is told to stop both times, whatever the outcome.
  EXPECT_EQ(tray, (std::vector<bool>{false, false}));
}

TEST_F(FinishTest, ANewMeetingOpenedMeanwhileKeepsTheSlot) {
  open_meeting();
  // The handler runs while the command waits for its reply and takes the meeting lock itself, so
  // the command must not hold that lock across the request.
  server.route("PATCH", "/api/meetings/*", [&](const fakes::RecordedRequest&) {
    state->meeting.lock()->current_meeting_id = "m-new";  // open_overlay ran while the request was out
    return fakes::Reply::text(502, "bad gateway");
  });
  EXPECT_EQ(call("finish_current_meeting", Json::object(), "main", state).error, "HTTP 502: bad gateway");
  // After a failed finish the old id returns only to an empty slot. Here "m-new" has taken it, and
  // overwriting it would lose track of the meeting now open.
  EXPECT_EQ(current(), "m-new");
}

}  // namespace
}  // namespace tulor::testing

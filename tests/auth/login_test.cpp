// End-to-end browser sign-in: keycloak_login with a stand-in browser that follows the sign-in page
// of the fake web platform back to the loopback redirect server.
#include <gmock/gmock.h>

#include "fakes/app_services.hpp"
#include "auth_fixture.hpp"
#include "auth/session_commands.hpp"
#include "cmd/commands.hpp"
#include "fakes/runtime.hpp"

namespace tulor::testing_auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives keycloak_login to its end and offers the checks that the tests repeat: who is signed in,
// whether the keychain holds a session, where the redirect was to go, whether that loopback server
// has closed and whether the home window was brought forward. The fakes come from AuthFixture and
// last for one test, so a test that signs in more than once must reset requests, logs or window
// calls where it counts them.
class LoginTest : public AuthFixture {
 protected:
  Result<auth::AuthUser, std::string> login(std::chrono::milliseconds timeout = auth::LOGIN_TIMEOUT) {
    return run(auth::keycloak_login(auth_, hooks, timeout));
  }
  std::optional<auth::AuthUser> session_user() {
    auto r = run(auth::auth_session(auth_));
    // An error from the command fails the test, while an empty result passes through. A test can
    // thus expect nobody to be signed in without hiding a broken command.
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  bool keychain_empty() { return keychain->accounts(auth::keychain_service()).empty(); }
  // The redirect address the sign-in page was asked to send the browser to.
  std::string redirect_uri() {
    const auto opened = browser->opened();
    if (opened.empty()) return {};
    fakes::RecordedRequest r;
    // Borrows the query parser of RecordedRequest, which wants the part after the question mark.
    // The newest opened address is used, so a test with two flows must save the first redirect
    // address before it starts the second.
    r.query = opened.back().substr(opened.back().find('?') + 1);
    return r.query_param("redirect_uri").value_or("");
  }
  bool redirect_server_stopped() {
    // A new client has no pooled connections, so the request must open one of its own. A reply
    // with whatever status means that the server still runs; only a failed request counts as
    // stopped.
    http::Client c;
    http::Request req;
    req.url = redirect_uri();
    req.timeout = std::chrono::seconds(5);
    return !c.perform(req);
  }
  bool home_restored() {
    // Polled because the window call is queued for the main thread and may run after the sign-in
    // has returned.
    return eventually([&] {
      auto w = windows();
      return !w.empty() && w.back() == "restore home";
    });
  }
};

TEST_F(LoginTest, SignsInThroughTheBrowserAndStoresTheSession) {
  platform->set_auto_approve(alice());
  auto user = login();
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->sub, "sub-alice");
  EXPECT_EQ(user->name, "Алиса Тестова");
  EXPECT_EQ(user->email_verified, true);

  // The sign-in page was opened with the PKCE values and a loopback redirect address.
  ASSERT_EQ(browser->opened().size(), 1u);
  const std::string opened = browser->opened()[0];
  // The prefix stops after the encoded colon, because the port that follows differs between runs.
  EXPECT_THAT(opened, StartsWith(server->base_url() + "/login?desktop=1&redirect_uri=http%3a%2f%2f127.0.0.1%3a"));
  EXPECT_THAT(opened, HasSubstr("%2fcallback&state="));
  EXPECT_THAT(opened, HasSubstr("&code_challenge_method=S256"));
  const auto page_req = *platform->last_login_request();
  // An unpadded base64url text of 32 bytes has 43 characters. A SHA-256 digest is 32 bytes long,
  // which gives the length of the challenge below.
  EXPECT_EQ(page_req.query_param("state")->size(), 43u);
  EXPECT_EQ(page_req.query_param("code_challenge")->size(), 43u);
  EXPECT_THAT(redirect_uri(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/callback"));

  // The exchange carried the code, the verifier and the same redirect address, in that order.
  const auto ex = server->requests_to("/api/v1/auth/desktop/exchange");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].header("content-type"), "application/json");
  EXPECT_FALSE(ex[0].header("authorization"));
  // Parsed in the order sent, since a form that sorts its members would hide a change of order.
  const auto body = json::parse_ordered(ex[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("code", "code_verifier", "redirect_uri"));
  // PKCE allows verifiers of 43 to 128 characters, so 96 is within the range.
  EXPECT_EQ(body["code_verifier"].get<std::string>().size(), 96u);
  // Hashes the verifier from the exchange again and compares it with the challenge from the page
  // request, which ties the two requests to one attempt.
  EXPECT_EQ(auth::pkce_challenge(body["code_verifier"].get<std::string>()), *page_req.query_param("code_challenge"));

  // The browser tab shows the success page; the home window was left in place, then brought forward.
  const auto visits = browser->visits();
  ASSERT_FALSE(visits.empty());
  EXPECT_EQ(visits.back().status, 200);
  EXPECT_THAT(visits.back().body, HasSubstr("Вход выполнен"));
  EXPECT_TRUE(home_restored());
  // The exact list matters: a minimize call before the restore would fail here.
  EXPECT_EQ(windows(), std::vector<std::string>{"restore home"});
  EXPECT_TRUE(redirect_server_stopped());
  EXPECT_TRUE(logs.has(log::Level::Info, "keycloak_login: authenticated"));

  // The session is in the keychain and auth_session finds it without asking the network.
  EXPECT_FALSE(keychain_empty());
  // Taken before the restart, so that the equal count afterwards shows that the new Auth, with
  // nothing in memory, did not ask the provider for the user.
  const int userinfo_before = idp->userinfo_count();
  restart();  // as after a restart
  EXPECT_EQ(session_user(), *user);
  EXPECT_EQ(idp->userinfo_count(), userinfo_before);
}

TEST_F(LoginTest, OnlyTheHomeWindowMaySignIn) {
  const auto* command = tulor::testing::find_command("keycloak_login");
  ASSERT_NE(command, nullptr);
  // Labels are compared exactly, so Home with a capital letter is refused like a different window.
  for (const char* w : {"main", "Home"}) EXPECT_EQ(cmd::window_refusal(*command, w), "unauthorized: home window only") << w;
  EXPECT_EQ(cmd::window_refusal(*command, "home"), std::nullopt);
}

TEST_F(LoginTest, RedirectFailures) {
  struct Case {
    std::string name;
    // Gets the genuine state and code of the attempt and returns the query that the browser will
    // carry, so a case can keep, drop or alter either value.
    std::function<std::string(const std::string& state, const std::string& code)> query;
    std::string error;
    bool exchanged;
  };
  // The cases also fix the order of the checks. An empty query reports the state and not the
  // missing code, so the state comes first; an error next to a valid code still wins, so the code
  // is looked at last. When a state is repeated and its last value differs, the redirect is
  // refused. Descriptions are form-decoded, turning User+cancelled%21 into User cancelled! with a
  // space.
  const Case cases[] = {
      {"wrong state", [](auto&, auto& code) { return "code=" + code + "&state=forged"; },
       "state mismatch — possible CSRF", false},
      {"no state", [](auto&, auto& code) { return "code=" + code; }, "state mismatch — possible CSRF", false},
      {"repeated state, last differs",
       [](auto& state, auto& code) { return "state=" + state + "&code=" + code + "&state=other"; },
       "state mismatch — possible CSRF", false},
      {"error with description",
       [](auto& state, auto&) { return "state=" + state + "&error=access_denied&error_description=User+cancelled%21"; },
       "keycloak error: access_denied — User cancelled!", false},
      {"error without description", [](auto& state, auto&) { return "error=access_denied&state=" + state; },
       "keycloak error: access_denied — unknown error", false},
      {"error and code", [](auto& state, auto& code) { return "state=" + state + "&code=" + code + "&error=server_error"; },
       "keycloak error: server_error — unknown error", false},
      {"no code", [](auto& state, auto&) { return "state=" + state; }, "no authorization code in redirect", false},
      {"no query", [](auto&, auto&) { return std::string(); }, "state mismatch — possible CSRF", false},
  };
  platform->set_auto_approve(alice());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and window calls pile up over the loop, so both are cleared to let the checks below
    // see this case alone.
    server->clear_requests();
    {
      std::lock_guard l(window_mutex);
      window_calls.clear();
    }
    platform->set_redirect_query(c.query);
    auto r = login();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(server->requests_to("/api/v1/auth/desktop/exchange").empty(), !c.exchanged);
    EXPECT_TRUE(keychain_empty());
    EXPECT_TRUE(home_restored());
    EXPECT_TRUE(redirect_server_stopped());
    // Lets the browser finish its visit before the next case changes the redirect query.
    browser->join();
  }
}

TEST_F(LoginTest, RedirectToAnotherHostIsRefused) {
  platform->set_auto_approve(alice());
  browser->set_rewrite([](const std::string& url) {
    const std::string from = "http://127.0.0.1:";
    return url.rfind(from, 0) == 0 ? "http://localhost:" + url.substr(from.size()) : url;
  });
  auto r = login();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "redirect origin is not loopback");
  EXPECT_TRUE(server->requests_to("/api/v1/auth/desktop/exchange").empty());
}

TEST_F(LoginTest, ExchangeFailures) {
  platform->set_auto_approve(alice());
  platform->set_exchange_override([](const fakes::RecordedRequest&) {
    return fakes::Reply::json(400, R"({"error":"invalid_grant","error_description":"PKCE verification failed"})");
  });
  auto r = login();
  ASSERT_FALSE(r);
  // The status line and the reply body are both carried into the error, so the reason given by the
  // server is not lost.
  EXPECT_EQ(r.error(),
            R"(token endpoint 400 Bad Request: {"error":"invalid_grant","error_description":"PKCE verification failed"})");
  EXPECT_TRUE(keychain_empty());

  // A successful status is not enough: a reply without an access token fails with its own text and
  // stores nothing.
  platform->set_exchange_override([](const fakes::RecordedRequest&) { return fakes::Reply::json(200, "{}"); });
  EXPECT_EQ(login().error(), "missing access_token");

  platform->set_exchange_override([](const fakes::RecordedRequest&) { return fakes::Reply::dropped(); });
  EXPECT_THAT(login().error(), StartsWith("token request: "));
  EXPECT_TRUE(keychain_empty());
  EXPECT_TRUE(home_restored());
}

TEST_F(LoginTest, ThePlatformChecksTheVerifierAgainstTheChallenge) {
  // A code taken from one attempt and replayed with another attempt's verifier is refused.
  platform->set_auto_approve(alice());
  std::string stolen_code;
  platform->set_redirect_query([&](const std::string& state, const std::string& code) {
    // The first attempt keeps its code and answers with an error, so that code is not spent. The
    // second attempt sends its own valid state with the old code. The state check therefore
    // passes, and what remains to stop it is the comparison of verifier and challenge.
    if (stolen_code.empty()) {
      stolen_code = code;
      return "state=" + state + "&error=access_denied";
    }
    return "state=" + state + "&code=" + stolen_code;
  });
  ASSERT_FALSE(login());
  auto r = login();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("token endpoint 400 Bad Request: "));
  EXPECT_THAT(r.error(), HasSubstr("PKCE verification failed"));
}

TEST_F(LoginTest, TimeoutAndBrowserFailures) {
  browser->set_idle(true);  // the user never finishes signing in
  auto r = login(std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "login timeout (0.3 s)") << "the text names the limit the wait had";
  EXPECT_TRUE(home_restored());
  EXPECT_TRUE(redirect_server_stopped());

  {
    std::lock_guard l(window_mutex);
    // The timeout above has already recorded a restore, which would spoil the check for an empty
    // list below.
    window_calls.clear();
  }
  // From here the opener itself fails, so the sign-in ends with an error of its own and not by
  // waiting for the limit.
  browser->set_refuse(true);
  r = login(std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("open browser: "));
  // Anything the sign-in queued for the main thread before it returned has run once this has.
  run(rt::run_on_main([] { return true; }));
  EXPECT_TRUE(windows().empty());  // the browser never opened: the window is left alone
}

// The usual limit keeps its exact text; any other limit is named as it was, to the millisecond.
TEST(LoginTimeout, TheTextNamesTheLimit) {
  // Limits are printed in seconds without trailing zeros: 1250 ms gives 1.25 and 50 ms gives 0.05,
  // while whole seconds have no decimal point.
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {auth::LOGIN_TIMEOUT, "login timeout (120 s)"},
      {std::chrono::seconds(90), "login timeout (90 s)"},
      {std::chrono::milliseconds(1250), "login timeout (1.25 s)"},
      {std::chrono::milliseconds(50), "login timeout (0.05 s)"},
  };
  for (const auto& [limit, text] : cases) EXPECT_EQ(auth::login_timeout_text(limit), text) << limit.count() << " ms";
}

TEST_F(LoginTest, ANewSignInEndsTheOneStillWaiting) {
  browser->set_idle(true);  // the first tab is lost: nobody signs in there
  // Started in the background with the usual limit of 120 s. The join below waits 30 s at most, so
  // the first flow must end because of the second one and not through its timeout.
  auto first = testkit::spawn(auth::keycloak_login(auth_, hooks));
  // The second sign-in must not start before the first has opened its page, or there would be no
  // waiting flow to replace and no redirect address to save.
  ASSERT_TRUE(eventually([&] { return browser->opened().size() == 1; }));
  const std::string first_redirect = redirect_uri();
  ASSERT_FALSE(first_redirect.empty());

  browser->set_idle(false);
  platform->set_auto_approve(alice());
  auto second = login();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->sub, "sub-alice");

  auto out = first.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(out);
  // The outcome holds either the task's result or an exception, and a null pointer here means that
  // the task threw.
  auto* r = std::get_if<Result<auth::AuthUser, std::string>>(&*out);
  ASSERT_NE(r, nullptr);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "login superseded");
  // The first flow's loopback server is closed: a late redirect to it can no longer sign anyone in.
  ASSERT_EQ(browser->opened().size(), 2u);
  http::Client c;
  http::Request req;
  req.url = first_redirect + "?code=late&state=x";
  req.timeout = std::chrono::seconds(5);
  EXPECT_FALSE(c.perform(req));
  // Counts the exchanges of both flows: the one made by the second sign-in is the whole total.
  EXPECT_EQ(platform->exchange_count(), 1);
}

TEST_F(LoginTest, UserComesFromUserinfoWhenTheIdTokenDoesNotFit) {
  struct Case {
    std::string name;
    std::function<void(OJson&)> claims;
    bool userinfo;
  };
  // A token is rejected from the second it expires, so exp equal to the clock already leads to the
  // user-info endpoint. An audience array is accepted when it contains this client among others.
  // The rejected tokens do not fail the sign-in, because the user is then read from user-info.
  const Case cases[] = {
      {"expired", [this](OJson& c) { c["exp"] = now.load() - 1; }, true},
      {"exp equals now", [this](OJson& c) { c["exp"] = now.load(); }, true},
      {"other issuer", [](OJson& c) { c["iss"] = "http://evil.test/realms/test"; }, true},
      {"azp names another client", [](OJson& c) { c["azp"] = "other-client"; }, true},
      {"aud array with our client", [](OJson& c) { c["aud"] = OJson::array({"account", "tulor-assistant-desktop"}); },
       false},
      {"aud array without our client", [](OJson& c) { c["aud"] = OJson::array({"account"}); }, true},
      {"sub missing", [](OJson& c) { c.erase("sub"); }, true},
  };
  platform->set_auto_approve(alice());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp->set_id_token_claims_hook(c.claims);
    const int before = idp->userinfo_count();
    // The log check below works in both directions, so a decode failure left from an earlier case
    // would break a case that expects none.
    logs.clear();
    auto r = login();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sub, "sub-alice");
    // The warm-up of the user-info endpoint counts as one request of its own.
    EXPECT_TRUE(eventually([&] { return idp->userinfo_count() >= before + (c.userinfo ? 2 : 1); }));
    // The debug entry must appear exactly in the cases that fall back to user-info.
    EXPECT_EQ(logs.has(log::Level::Debug, "keycloak_login: id_token decode failed"), c.userinfo);
    browser->join();
  }
}

TEST_F(LoginTest, SubjectOnlyIdTokenGetsItsProfileFromUserinfo) {
  platform->set_auto_approve(alice());
  // The token stays acceptable and still names the subject, so this covers filling in a missing
  // profile and not the fallback for a rejected token.
  id_tokens_without_profile();
  auto r = login();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sub, "sub-alice");
  EXPECT_EQ(r->name, "Алиса Тестова");
  EXPECT_EQ(r->email, "alice@example.test");
  // One user-info request with the new access token (besides the warm-up, which carries none); the
  // completed profile is cached, so auth_session asks nobody.
  auto asked = [&] {
    // Requests without an authorization header are left out, which removes the warm-up from the
    // count.
    int n = 0;
    for (const auto& q : server->requests_to("/realms/test/protocol/openid-connect/userinfo"))
      if (q.header("authorization")) ++n;
    return n;
  };
  EXPECT_EQ(asked(), 1);
  EXPECT_EQ(session_user(), *r);
  EXPECT_EQ(asked(), 1);
}

TEST_F(LoginTest, UserinfoOfAnotherSubjectIsIgnoredAtSignIn) {
  platform->set_auto_approve(alice());
  id_tokens_without_profile();
  idp->set_userinfo_override([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    // An empty result leaves the request to the fake's normal answer.
    if (!r.header("authorization")) return std::nullopt;  // the warm-up
    return fakes::Reply::json(200, R"({"sub":"sub-mallory","name":"Mallory"})");
  });
  auto r = login();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sub, "sub-alice");
  // The sign-in keeps the subject from the ID token and goes without a name. Merging the reply
  // would show one account under the name of another.
  EXPECT_FALSE(r->name);
  EXPECT_TRUE(logs.has(log::Level::Warn, "userinfo names another subject"));
}

TEST_F(LoginTest, TheCodeExchangeIsSentOnceEvenWhenItsReplyIsLost) {
  platform->set_auto_approve(alice());
  // A request that fails on a reused connection is a usual case for an automatic resend. An
  // authorization code is good for one use, so the exchange must not be repeated even then.
  pool_a_connection();
  const std::string exchange = "/api/v1/auth/desktop/exchange";
  server->route("POST", exchange, [](const fakes::RecordedRequest&) { return fakes::Reply::dropped(); });
  auto r = login();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("token request: "));
  EXPECT_EQ(server->requests_to(exchange).size(), 1u);
  EXPECT_TRUE(keychain_empty());
}

TEST_F(LoginTest, StoredSessionSurvivesAFailedProfileLookup) {
  platform->set_auto_approve(alice());
  // Without an ID token the profile can come from user-info alone, which the override below makes
  // fail.
  idp->set_issue_id_token(false);
  idp->set_userinfo_override([](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
    if (!r.header("authorization")) return std::nullopt;  // the warm-up
    return fakes::Reply::text(500, "down");
  });
  auto r = login();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "userinfo 500 Internal Server Error: down");
  // The login reports an error, yet the tokens are already stored: saving the session comes before
  // the profile lookup and is not undone by its failure.
  EXPECT_FALSE(keychain_empty());
  // While the provider is down the session is kept (nothing to show yet) ...
  EXPECT_EQ(session_user(), std::nullopt);
  EXPECT_FALSE(keychain_empty());
  // ... and once it answers again, auth_session finds the signed-in user.
  idp->set_userinfo_override({});
  auto u = session_user();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->sub, "sub-alice");
}

TEST_F(LoginTest, ExchangeReplyWithoutLifetimeExpiresAfterFiveMinutes) {
  platform->set_auto_approve(alice());
  idp->set_expires_in(std::nullopt);
  ASSERT_TRUE(login());
  // The guard is held to the end of the test, because the cache is read under this lock.
  auto l = store().lock_session_cache();
  // With the test clock at 1900000000 and no lifetime in the reply, the expiry is 1900000300.
  EXPECT_EQ(store().session_cache()->expires_at, now.load() + 300);
}

TEST_F(LoginTest, SigningInAsAnotherAccountShowsTheNewProfile) {
  platform->set_auto_approve(alice());
  ASSERT_TRUE(login());
  // Asking here makes the first profile known to the session code, so the last check would catch
  // it being shown for the second account.
  EXPECT_EQ(session_user()->sub, "sub-alice");
  // The first browser visit has to end before the approving user is changed.
  browser->join();
  platform->set_auto_approve(bob());
  ASSERT_TRUE(login());
  EXPECT_EQ(session_user()->sub, "sub-bob");
}

TEST_F(LoginTest, CommandsAreRegistered) {
  for (const char* name : {"keycloak_login", "keycloak_logout", "auth_session"}) {
    const auto* c = tulor::testing::find_command(name);
    ASSERT_NE(c, nullptr) << name;
    // The body must be the asynchronous kind, and the empty argument list means that the caller
    // passes nothing in.
    EXPECT_TRUE(std::holds_alternative<cmd::AsyncBody>(c->body)) << name;
    EXPECT_TRUE(c->args.empty()) << name;
  }
}

}  // namespace
}  // namespace tulor::testing_auth

// Session status (auth_session and its background renewal) and sign-out against the fakes.
#include <gmock/gmock.h>

#include "auth_fixture.hpp"
#include "fakes/app_services.hpp"
#include "auth/session_commands.hpp"

namespace tulor::testing_auth {
namespace {

using auth::AuthUser;
using auth::TokenBundle;

// Each test drives the real commands against a fake provider and the in-memory keychain, with
// `now` as a clock the test can move. Override the provider's token settings before signing in,
// because the tokens are issued at that moment.
class SessionTest : public AuthFixture {
 protected:
  // The same paths serve to replace routes and to count requests. A wrong one would make the
  // checks for "no requests" pass without testing anything.
  const std::string token_path = "/realms/test/protocol/openid-connect/token";
  const std::string userinfo_path = "/realms/test/protocol/openid-connect/userinfo";
  const std::string logout_path = "/realms/test/protocol/openid-connect/logout";
  const std::string revoke_path = "/realms/test/protocol/openid-connect/revoke";

  // There are three outcomes: an error when the session can't be read, an empty optional when
  // signed out, and a user when signed in.
  Result<std::optional<AuthUser>, std::string> status() { return run(auth::auth_session(auth_)); }
  // `stop_dictation` stays an empty function unless a test sets it, so sign-out has to work
  // without one as well.
  Result<void, std::string> logout() { return run(auth::keycloak_logout(auth_, app::AppState::create(), stop_dictation)); }
  std::function<void(const app::AppStatePtr&)> stop_dictation;  // what sign-out stops first
  void cache_user(const AuthUser& u, const std::string& token, std::uint64_t at) {
    auto l = store().lock_user_cache();
    store().user_cache() = auth::CachedUser{u, token, at};
  }
  std::optional<auth::CachedUser> cached_user() {
    // The return value is copied before the lock is released, so callers can inspect it while a
    // background renewal changes the cache.
    auto l = store().lock_user_cache();
    return store().user_cache();
  }
  std::optional<TokenBundle> cached_session() {
    auto l = store().lock_session_cache();
    return store().session_cache();
  }
  bool keychain_empty() { return keychain->accounts(auth::keychain_service()).empty(); }
  // Stores `b` as the session found at start-up (keychain only, caches empty).
  void stored(const TokenBundle& b) {
    // The save fills the session cache and drops the cached user, and restart() then empties what
    // is left. A test that needs a cached user must therefore add it after this call.
    ASSERT_TRUE(store().store_signed_in_session(b));
    restart();
  }
  // The claims pass through text to become the JSON type that AuthUser reads, so the expected user
  // is built by the same reader as the actual one.
  static AuthUser user_of(const fakes::FakeUser& f) { return AuthUser::from_json(Json::parse(json::dump(f.claims()))); }
};

TEST_F(SessionTest, SignedOutAnswersNullWithoutRequests) {
  auto r = status();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(SessionTest, FreshSessionAnswersFromTheIdTokenEvenIfItExpired) {
  // The token's own expiry lies an hour back while the bundle is still valid. The ID token serves
  // here only as a source of profile data, so its age must not sign the user out.
  idp->set_id_token_claims_hook([this](OJson& c) { c["exp"] = now.load() - 3600; });
  auto b = sign_in_directly(alice());
  b.refresh_token.reset();  // valid for 300 s and not renewable
  stored(b);
  auto r = status();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, user_of(alice()));
  EXPECT_FALSE(cached_user());  // the fast path leaves the user cache alone
  EXPECT_TRUE(server->requests_to(userinfo_path).empty());
}

TEST_F(SessionTest, ExpiredButRenewableSessionAnswersTheCachedUserAndRenewsInTheBackground) {
  const auto b = sign_in_directly(alice());
  // Bob is cached over Alice's session on purpose: getting him back proves that the answer came
  // from the cache and not from the ID token.
  cache_user(user_of(bob()), "an-older-token", kStart - 5000);  // any token, any age counts here
  now = b.expires_at + 3600;
  auto r = status();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, user_of(bob()));
  // The answer returns before the renewal ends, so the test has to poll for the new access token.
  EXPECT_TRUE(eventually([&] { return cached_session() && cached_session()->access_token != b.access_token; }));
  EXPECT_EQ(server->requests_to(token_path).size(), 1u);
}

TEST_F(SessionTest, RejectedBackgroundRenewalSignsOut) {
  const auto b = sign_in_directly(alice());
  cache_user(user_of(alice()), b.access_token, kStart);
  // A 400 with invalid_grant is a final refusal, unlike the 503 in the next test, so the stored
  // session is dropped.
  idp->set_token_override([](const fakes::RecordedRequest&) { return fakes::Reply::json(400, R"({"error":"invalid_grant"})"); });
  now = b.expires_at + 3600;
  auto r = status();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, user_of(alice()));  // answered at once from the cache
  // Both copies have to go: a bundle left in the cache would keep the user signed in, and one left
  // in the keychain would return after a restart.
  EXPECT_TRUE(eventually([&] { return keychain_empty() && !cached_session(); }));
  EXPECT_TRUE(logs.has(log::Level::Info, "auth_session warm: credentials rejected"));
  EXPECT_FALSE(*status());
}

TEST_F(SessionTest, PassingBackgroundFailureKeepsTheSession) {
  const auto b = sign_in_directly(alice());
  cache_user(user_of(alice()), b.access_token, kStart);
  idp->set_token_override([](const fakes::RecordedRequest&) { return fakes::Reply::text(503, "busy"); });
  now = b.expires_at + 10;
  EXPECT_EQ(*status(), user_of(alice()));
  // Nothing else changes when a renewal fails in passing, so the warning is the only event to wait
  // for. Checking the session earlier could pass before the renewal had even run.
  EXPECT_TRUE(eventually([&] { return logs.has(log::Level::Warn, "auth_session warm: transient"); }));
  EXPECT_EQ(cached_session(), b);
  EXPECT_FALSE(keychain_empty());
}

TEST_F(SessionTest, ExpiringSessionWithoutRefreshTokenIsCleared) {
  auto b = sign_in_directly(alice());
  b.refresh_token.reset();
  // Thirty seconds are left, yet this already counts as expiring. With no refresh token the
  // session can't be renewed, and the cached user must not hide that.
  b.expires_at = now + 30;
  stored(b);
  cache_user(user_of(alice()), b.access_token, kStart);
  auto r = status();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(keychain_empty());
  EXPECT_FALSE(cached_user());
}

TEST_F(SessionTest, SlowPathAsksTheProviderOnceAndCachesTheProfile) {
  // Without an ID token and with an empty user cache, the profile can only come from the userinfo
  // endpoint.
  idp->set_issue_id_token(false);
  const auto b = sign_in_directly(alice());
  auto r = status();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, user_of(alice()));
  ASSERT_EQ(server->requests_to(userinfo_path).size(), 1u);
  EXPECT_EQ(server->requests_to(userinfo_path)[0].header("authorization"), "Bearer " + b.access_token);
  ASSERT_TRUE(cached_user());
  // The profile is kept together with the token it was fetched with and the time of fetching. The
  // second status call is answered from it, which keeps the request count at one.
  EXPECT_EQ(cached_user()->access_token, b.access_token);
  EXPECT_EQ(cached_user()->cached_at, now.load());
  EXPECT_EQ(*status(), user_of(alice()));
  EXPECT_EQ(server->requests_to(userinfo_path).size(), 1u);
}

TEST_F(SessionTest, SlowPathUserinfoFailures) {
  struct Case {
    int status;
    bool signed_out;
  };
  // A refused token signs out; an unreachable or busy provider keeps the session.
  const Case cases[] = {{401, true}, {403, true}, {500, false}, {503, false}, {429, false}};
  idp->set_issue_id_token(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    keychain->erase_all();
    // The cases that keep the session would otherwise hand it, with its caches, to the next case.
    restart();
    sign_in_directly(alice());
    idp->set_userinfo_override([&](const fakes::RecordedRequest&) { return fakes::Reply::text(c.status, "no"); });
    auto r = status();
    ASSERT_TRUE(r);
    // The caller gets an empty answer in both groups; only the keychain shows whether the user can
    // still come back without signing in.
    EXPECT_FALSE(*r);
    EXPECT_EQ(keychain_empty(), c.signed_out);
    EXPECT_TRUE(logs.has(log::Level::Warn, "auth_session: userinfo failed"));
  }
}

TEST_F(SessionTest, SlowPathTokenFailures) {
  idp->set_issue_id_token(false);
  const auto b = sign_in_directly(alice());
  now = b.expires_at;  // stale, renewable, no profile anywhere: the slow path must renew first

  // A 502 yields no user for this call but keeps the session, which the second half of the test
  // relies on when it tries the same refresh token again.
  idp->set_token_override([](const fakes::RecordedRequest&) { return fakes::Reply::text(502, "gw"); });
  auto r = status();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(logs.has(log::Level::Warn, "auth_session: transient token failure (refresh failed: refresh endpoint 502"));
  EXPECT_FALSE(keychain_empty());

  // The body is not JSON, so the status 400 alone is enough to count as a refusal and clear the
  // session.
  idp->set_token_override([](const fakes::RecordedRequest&) { return fakes::Reply::text(400, "bad"); });
  r = status();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(logs.has(log::Level::Info, "auth_session: token invalid (refresh failed: refresh endpoint 400"));
  EXPECT_TRUE(keychain_empty());
}

TEST_F(SessionTest, ShortLivedSessionWithoutRefreshTokenStaysSignedIn) {
  idp->set_expires_in(30);
  idp->set_issue_refresh_token(false);
  sign_in_directly(alice());
  // Twenty seconds are left, fewer than the thirty at which
  // ExpiringSessionWithoutRefreshTokenIsCleared signs out. The remaining time alone therefore must
  // not decide, or a provider with short-lived tokens would sign users out at once.
  now = now + 10;
  auto r = status();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, user_of(alice()));
  EXPECT_FALSE(keychain_empty());
  EXPECT_TRUE(server->requests_to(token_path).empty());
}

TEST_F(SessionTest, SubjectOnlyIdTokenIsCompletedFromUserinfoOnce) {
  id_tokens_without_profile();
  const auto b = sign_in_directly(alice());
  stored(b);
  // The ID token names the subject but has no profile, so one userinfo request fills in the rest
  // before the answer is given.
  auto r = status();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, user_of(alice()));
  ASSERT_EQ(server->requests_to(userinfo_path).size(), 1u);
  EXPECT_EQ(server->requests_to(userinfo_path)[0].header("authorization"), "Bearer " + b.access_token);
  // Cached: later calls answer at once.
  EXPECT_EQ(*status(), user_of(alice()));
  EXPECT_EQ(*status(), user_of(alice()));
  EXPECT_EQ(server->requests_to(userinfo_path).size(), 1u);
}

TEST_F(SessionTest, UserinfoOfAnotherSubjectIsNeverShown) {
  id_tokens_without_profile();
  stored(sign_in_directly(alice()));
  idp->set_userinfo_override([](const fakes::RecordedRequest&) {
    return fakes::Reply::json(200, R"({"sub":"sub-mallory","name":"Mallory","email":"m@example.test"})");
  });
  auto r = status();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  // The subject still comes from the ID token, and the foreign name and email are dropped, not
  // merged. Nothing is cached, so the wrong profile can't come back in a later call, and the
  // session itself survives.
  EXPECT_EQ((*r)->sub, "sub-alice");
  EXPECT_FALSE((*r)->name);
  EXPECT_FALSE((*r)->email);
  EXPECT_TRUE(logs.has(log::Level::Warn, "userinfo names another subject"));
  EXPECT_FALSE(cached_user());
  EXPECT_FALSE(keychain_empty());
}

TEST_F(SessionTest, UnreadableKeychainFailsTheCommand) {
  // A read failure must not be answered with null, which the caller would take for a signed-out
  // user.
  keychain->fail(keychain::MemoryKeychain::Op::Get, "kc-tokens", "bus gone");
  auto r = status();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "чтение сессии: bus gone");
}

TEST_F(SessionTest, SignOutRevokesAndClears) {
  const auto b = sign_in_directly(alice());
  cache_user(user_of(alice()), b.access_token, kStart);
  int dictation_stops = 0;
  stop_dictation = [&](const app::AppStatePtr&) { ++dictation_stops; };
  auto r = logout();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dictation_stops, 1);
  // The refresh token is revoked at the revocation endpoint; the browser's end-session page is not
  // asked (it would answer with a confirmation page and revoke nothing).
  const auto reqs = server->requests_to(revoke_path);
  ASSERT_EQ(reqs.size(), 1u);
  // The tokens are joined in without form escaping, so this comparison holds only while the fake
  // issues tokens that need none. The client is named in the body, with no authorization header.
  EXPECT_EQ(reqs[0].body,
            "token=" + *b.refresh_token + "&token_type_hint=refresh_token&client_id=tulor-assistant-desktop");
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(reqs[0].header("authorization"));
  EXPECT_TRUE(server->requests_to(logout_path).empty());
  // The fake provider's own state is checked too: revoking the refresh token has also ended the
  // access token.
  EXPECT_FALSE(idp->refresh_token_active(*b.refresh_token));
  EXPECT_FALSE(idp->access_token_active(b.access_token));
  EXPECT_TRUE(logs.has(log::Level::Info, "keycloak_logout: refresh token revoked"));
  EXPECT_TRUE(logs.has(log::Level::Info, "keycloak_logout: tokens cleared"));
  EXPECT_TRUE(keychain_empty());
  EXPECT_FALSE(cached_session());
  EXPECT_FALSE(cached_user());
  EXPECT_FALSE(*status());
}

TEST_F(SessionTest, SignOutWhenTheProviderDoesNotAnswer) {
  sign_in_directly(alice());
  server->route("POST", revoke_path, [](const fakes::RecordedRequest&) {
    fakes::Reply r = fakes::Reply::text(200, "");
    // The reply takes longer than the 15 seconds allowed below, so the test can pass only if
    // sign-out gives up waiting. The gap above the 3-second limit leaves room for slow machines.
    r.delay = std::chrono::seconds(20);
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = logout();
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // bounded by the 3 s limit
  EXPECT_TRUE(logs.has(log::Level::Warn, "keycloak_logout: server revoke timed out"));
  EXPECT_TRUE(keychain_empty());

  // Refusals are logged as such, never as a revocation; the local sign-out happens all the same.
  struct Case {
    // `error` is the value expected in the log: the code from a JSON body, or "none" when the body
    // holds none, as with the plain text and HTML replies.
    fakes::Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {fakes::Reply::text(500, "x"), "none"},
      {fakes::Reply::text(404, "<html>Not Found</html>"), "none"},
      {fakes::Reply::json(401, R"({"error":"invalid_client"})"), "invalid_client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    // Lines of an earlier pass would satisfy the check for "rejected" without this pass logging
    // anything. The sign-in is repeated because each pass ends signed out.
    logs.clear();
    sign_in_directly(alice());
    server->route("POST", revoke_path, [&](const fakes::RecordedRequest&) { return c.reply; });
    ASSERT_TRUE(logout());
    EXPECT_TRUE(logs.has(log::Level::Warn, "keycloak_logout: server revoke rejected"));
    EXPECT_FALSE(logs.has(log::Level::Info, "revoked"));
    EXPECT_TRUE(logs.has_field("error", c.error));
    EXPECT_TRUE(keychain_empty());
  }
}

TEST_F(SessionTest, SignOutWithoutSessionSendsNothing) {
  auto r = logout();
  ASSERT_TRUE(r);
  EXPECT_TRUE(server->requests().empty());

  // With the keychain unreadable there is no refresh token to send, so revocation is skipped.
  // Sign-out still succeeds, because deleting the entries does not depend on reading them.
  keychain->fail(keychain::MemoryKeychain::Op::Get, "kc-tokens", "bus gone");
  ASSERT_TRUE(logout());
  EXPECT_TRUE(logs.has(log::Level::Warn, "keycloak_logout: keychain read failed, skip server revoke"));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(SessionTest, SignOutReportsAKeychainThatCannotBeCleared) {
  sign_in_directly(alice());
  // Unlike a failed read, a failed delete leaves an entry behind, so the command has to report it.
  // Only the head is named in the message, since the parts were deleted.
  keychain->fail(keychain::MemoryKeychain::Op::Remove, "kc-tokens", "denied");
  auto r = logout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "выход из сессии не завершён: счётчик: denied");
}

// The dispatcher refuses any other window before the body runs (tests/shell/dispatch_test.cpp).
TEST_F(SessionTest, OnlyTheHomeWindow) {
  for (const char* name : {"auth_session", "keycloak_logout"}) {
    const auto* c = tulor::testing::find_command(name);
    // Stops the test before the pointer is dereferenced below if a command is not registered under
    // this name.
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(cmd::window_refusal(*c, "main"), "unauthorized: home window only") << name;
    EXPECT_EQ(cmd::window_refusal(*c, "home"), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace tulor::testing_auth

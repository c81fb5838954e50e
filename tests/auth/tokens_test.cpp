// Access tokens and their renewal against the fake identity provider, with an injected clock.
#include <gmock/gmock.h>

#include <set>

#include "auth_fixture.hpp"
#include "fakes/runtime.hpp"

namespace tulor::testing_auth {
namespace {

using auth::TokenBundle;
using auth::TokenError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These tests place a session in the store, move the injected clock `now` around its expiry and
// ask for a token. A result is judged from several sides: the returned token or error, the cached
// bundle, and the requests the fake server recorded for token_path. The request count tells a
// cached answer (none) from a renewal (one), so it matters as much as the token.
class TokensTest : public AuthFixture {
 protected:
  const std::string token_path = "/realms/test/protocol/openid-connect/token";

  Result<std::string, TokenError> token() { return run(auth_->get_access_token()); }
  // The return value is built before the lock is released, so callers get a bundle read under the
  // lock and can compare it without holding anything.
  std::optional<TokenBundle> cached() {
    auto l = store().lock_session_cache();
    return store().session_cache();
  }
};

TEST_F(TokensTest, FreshnessBoundary) {
  const auto b = sign_in_directly(alice());  // expires at kStart + 300
  // The lifetime is 300 s and the margin 60 s. With 61 s left, at kStart + 239, the cached token
  // is still handed out and nothing is sent.
  now = b.expires_at - 61;
  auto t = token();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, b.access_token);
  EXPECT_TRUE(server->requests_to(token_path).empty());

  // One second later exactly 60 s are left, and that already counts as stale: the boundary belongs
  // to the renewal side.
  now = b.expires_at - 60;
  t = token();
  ASSERT_TRUE(t);
  EXPECT_NE(*t, b.access_token);
  ASSERT_EQ(server->requests_to(token_path).size(), 1u);
  const auto req = server->requests_to(token_path)[0];
  // The whole body is compared, so the order of the fields is fixed and an extra field would fail
  // here.
  EXPECT_EQ(req.body, "grant_type=refresh_token&client_id=tulor-assistant-desktop&refresh_token=" + *b.refresh_token);
  EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(req.header("authorization"));
  EXPECT_FALSE(req.header("user-agent"));
  // A token that merely differs is not enough; the provider must also hold it as active.
  EXPECT_TRUE(idp->access_token_active(*t));

  // The renewed session is fresh in memory at once and reaches the keychain in the background.
  EXPECT_EQ(cached()->access_token, *t);
  // The new expiry counts from the clock at the renewal: kStart + 240 + 300 = kStart + 540.
  EXPECT_EQ(cached()->expires_at, now + 300);
  // The write may not have happened yet, so the entry is polled, and the lambda checks that there
  // is a value before searching it.
  EXPECT_TRUE(eventually([&] {
    auto kc_value = keychain->value(auth::keychain_service(), "kc-tokens-0");
    return kc_value && kc_value->find(*t) != std::string::npos;
  }));
}

TEST_F(TokensTest, NoSessionAndUnreadableKeychain) {
  // With nothing stored the caller really is signed out, which is a Rejected error.
  auto t = token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, TokenError::Kind::Rejected);
  EXPECT_EQ(t.error().message, "not authenticated");

  // A keychain that cannot be read says nothing about whether a session exists, so the kind must
  // be Transient. That the second call meets this failure also shows that the empty result of the
  // first was not remembered.
  keychain->fail(keychain::MemoryKeychain::Op::Get, "kc-tokens", "bus gone");
  t = token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, TokenError::Kind::Transient);
  EXPECT_EQ(t.error().message, "чтение сессии: bus gone");
}

// The kind decides whether the user is treated as signed out. In this table 400, 401 and 403 are
// final, while 408, 429, 502 and 503 may pass. The message carries the status line and the body as
// received, so an empty body leaves a trailing colon and space.
TEST_F(TokensTest, ErrorKindsByStatus) {
  struct Case {
    int status;
    std::string body;
    TokenError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", TokenError::Kind::Rejected,
       R"(refresh failed: refresh endpoint 400 Bad Request: {"error":"invalid_grant"})"},
      {401, "no", TokenError::Kind::Rejected, "refresh failed: refresh endpoint 401 Unauthorized: no"},
      {403, "", TokenError::Kind::Rejected, "refresh failed: refresh endpoint 403 Forbidden: "},
      {408, "slow", TokenError::Kind::Transient, "refresh failed: refresh endpoint 408 Request Timeout: slow"},
      {429, "later", TokenError::Kind::Transient, "refresh failed: refresh endpoint 429 Too Many Requests: later"},
      {502, "gw", TokenError::Kind::Transient, "refresh failed: refresh endpoint 502 Bad Gateway: gw"},
      {503, "down", TokenError::Kind::Transient, "refresh failed: refresh endpoint 503 Service Unavailable: down"},
  };
  const auto b = sign_in_directly(alice());
  // One sign-in serves all the cases: a failure leaves the bundle stale, so the next call tries to
  // renew again.
  now = b.expires_at;  // stale
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The lambda refers to the current case, which works because each override is replaced before
    // the next request is made.
    idp->set_token_override([&](const fakes::RecordedRequest&) { return fakes::Reply::text(c.status, c.body); });
    auto t = token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, c.kind);
    EXPECT_EQ(t.error().message, c.message);
    EXPECT_EQ(cached(), b);  // a failed renewal leaves the session as it was
  }

  // A complete 200 reply that is not JSON is Rejected, unlike a reply that was cut short, which is
  // tried further down.
  idp->set_token_override([](const fakes::RecordedRequest&) { return fakes::Reply::json(200, "<html>"); });
  auto t = token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, TokenError::Kind::Rejected);
  EXPECT_THAT(t.error().message, StartsWith("refresh failed: parse response: token JSON: "));

  // Valid JSON without access_token fails after the parse, with its own text.
  idp->set_token_override([](const fakes::RecordedRequest&) { return fakes::Reply::json(200, R"({"token":"x"})"); });
  EXPECT_EQ(token().error().message, "refresh failed: parse response: missing access_token");

  // Here no reply arrives at all, so the text names the request; once a status has arrived and the
  // body fails, it names the body.
  idp->set_token_override([](const fakes::RecordedRequest&) { return fakes::Reply::dropped(); });
  t = token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, TokenError::Kind::Transient);
  EXPECT_THAT(t.error().message, StartsWith("refresh failed: refresh request: "));
  EXPECT_EQ(cached(), b);

  // A reply whose body breaks off may pass, whatever its status: the cut is what is told.
  for (int status : {200, 400}) {
    SCOPED_TRACE(status);
    idp->set_token_override([status](const fakes::RecordedRequest&) {
      fakes::Reply cut;
      // A complete 400 reply is Rejected in the table above. With its body cut the same status
      // must give Transient, so the broken body has to be noticed before the status is judged.
      cut.status = status;
      cut.pieces = {{std::chrono::milliseconds(0), R"({"access_token":)"}};
      cut.drop_after_pieces = true;
      return cut;
    });
    t = token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, TokenError::Kind::Transient);
    EXPECT_THAT(t.error().message, StartsWith("refresh failed: refresh body: "));
    EXPECT_EQ(cached(), b);
  }
}

TEST_F(TokensTest, ConcurrentCallersWithAStaleTokenShareOneRefresh) {
  const auto b = sign_in_directly(alice());
  // With 10 s left the token is inside the 60 s margin, so both callers find it stale.
  now = b.expires_at - 10;
  idp->set_token_delay(std::chrono::milliseconds(300));  // both callers are waiting while it runs
  auto h1 = testkit::spawn(auth_->get_access_token());
  auto h2 = testkit::spawn(auth_->get_access_token());
  // The joins are limited to 60 s, so a caller that never finishes fails the test and does not
  // hang it.
  auto r1 = h1.join_blocking(std::chrono::seconds(60));
  auto r2 = h2.join_blocking(std::chrono::seconds(60));
  ASSERT_TRUE(r1 && r2);
  const auto& t1 = std::get<0>(*r1);
  const auto& t2 = std::get<0>(*r2);
  ASSERT_TRUE(t1);
  ASSERT_TRUE(t2);
  EXPECT_EQ(*t1, *t2);
  EXPECT_NE(*t1, b.access_token);
  // Equal tokens alone would not prove sharing; the single recorded request does.
  EXPECT_EQ(server->requests_to(token_path).size(), 1u);
}

// The margin is the smaller of 60 s and half the lifetime, in whole seconds: 30 gives 15, 1 gives
// 0, and 120 and above give 60. Without a known lifetime it is 60.
TEST_F(TokensTest, ShortLivedTokensCountAsStaleForHalfTheirLifetimeAtMost) {
  struct Case {
    std::optional<std::uint64_t> lifetime;  // none: a session stored before lifetimes were kept
    std::uint64_t margin;
  };
  const Case cases[] = {{30, 15}, {10, 5}, {1, 0}, {120, 60}, {300, 60}, {std::nullopt, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifetime.value_or(0));
    // The keychain is emptied before the restart so that the earlier case's session cannot be
    // loaded again, and the requests are cleared so that the counts below belong to this case
    // alone.
    keychain->erase_all();
    restart();
    server->clear_requests();
    // The clock goes back before the sign-in because the expiry is worked out from it.
    now = kStart;
    idp->set_expires_in(c.lifetime.value_or(300));
    auto b = sign_in_directly(alice());
    if (!c.lifetime) {
      // The provider still issues a 300 s token here; only the stored record loses its lifetime,
      // and storing it again makes the service work from that record.
      b.lifetime.reset();
      ASSERT_TRUE(store().store_signed_in_session(b));
    }
    EXPECT_EQ(auth::freshness_margin(b), c.margin);
    // For a lifetime of 30 s this is kStart + 14, still fresh, and the next step is kStart + 15,
    // stale. For a lifetime of 1 s the token is good at kStart and stale only at its expiry.
    now = b.expires_at - c.margin - 1;
    EXPECT_EQ(*token(), b.access_token);
    EXPECT_TRUE(server->requests_to(token_path).empty());
    now = b.expires_at - c.margin;
    auto renewed = token();
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_NE(*renewed, b.access_token);
    EXPECT_EQ(server->requests_to(token_path).size(), 1u);
  }
}

// A renewed 30 s token would be stale at once under a flat 60 s margin, and each waiting caller
// would then renew again. The margin of 15 s lets the callers that waited accept the token the
// first one fetched.
TEST_F(TokensTest, ManyCallersWithAShortLivedStaleTokenShareOneRefresh) {
  idp->set_expires_in(30);
  const auto b = sign_in_directly(alice());
  now = b.expires_at - 5;
  idp->set_token_delay(std::chrono::milliseconds(200));
  std::vector<rt::JoinHandle<Result<std::string, TokenError>>> callers;
  for (int i = 0; i < 20; ++i) callers.push_back(testkit::spawn(auth_->get_access_token()));
  std::set<std::string> tokens;
  for (auto& h : callers) {
    auto r = h.join_blocking(std::chrono::seconds(60));
    ASSERT_TRUE(r);
    const auto& t = std::get<0>(*r);
    ASSERT_TRUE(t) << t.error().message;
    // Equal tokens collapse in the set, so a size of one means all 20 callers got the same one.
    tokens.insert(*t);
  }
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(server->requests_to(token_path).size(), 1u);
}

TEST_F(TokensTest, ARefreshWhoseReplyIsLostIsNeverSentAgain) {
  const auto b = sign_in_directly(alice());
  // An idle connection is set up first because HTTP clients may silently resend a request that
  // dies on a reused connection. A resend here would carry a refresh token the provider has
  // already replaced.
  pool_a_connection();
  // The provider rotates the refresh token, then the connection breaks before the reply.
  idp->drop_token_replies_after_answering(1);
  now = b.expires_at;
  auto t = token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, TokenError::Kind::Transient);  // not a sign-out
  EXPECT_THAT(t.error().message, StartsWith("refresh failed: refresh request: "));
  // The provider did receive the request, and one is the full count: there was no second attempt.
  EXPECT_EQ(server->requests_to(token_path).size(), 1u);
  EXPECT_EQ(cached(), b);
}

TEST_F(TokensTest, ARefreshNeverRidesOrLeavesAPooledConnection) {
  const auto b = sign_in_directly(alice());
  pool_a_connection();
  // The counters are read after the idle connection exists, so the differences below come from the
  // refresh alone.
  const auto opened = server->connections();
  const auto closed = server->closed_connections();
  now = b.expires_at;
  ASSERT_TRUE(token());
  // One more connection although an idle one was at hand: the refresh opened its own.
  EXPECT_EQ(server->connections(), opened + 1);
  // The server may notice the close a little later, so this waits for it. A connection kept for
  // reuse would stay open.
  EXPECT_TRUE(server->wait_for_closed_connections(closed + 1, std::chrono::seconds(30)));
}

TEST_F(TokensTest, ReplyShapesOfARenewal) {
  const auto b = sign_in_directly(alice());
  // No refresh_token and no id_token in the reply; expires_in as a string.
  idp->set_token_override([](const fakes::RecordedRequest&) {
    return fakes::Reply::json(200, R"({"access_token":"at-new","expires_in":"600"})");
  });
  now = b.expires_at;
  ASSERT_EQ(*token(), "at-new");
  const auto renewed = *cached();
  // Unlike the id_token, an absent refresh_token is not carried over from the earlier bundle, so
  // this session cannot be renewed again.
  EXPECT_FALSE(renewed.refresh_token);
  EXPECT_EQ(renewed.id_token, b.id_token);  // kept from the earlier bundle
  // The string "600" is not accepted as a number, and the default of 300 s applies.
  EXPECT_EQ(renewed.expires_at, now + 300);

  now = renewed.expires_at;
  auto t = token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, TokenError::Kind::Rejected);
  EXPECT_EQ(t.error().message, "session expired (no refresh token)");
  // The count is still the one from the first renewal: without a refresh token the call fails
  // before anything is sent.
  EXPECT_EQ(server->requests_to(token_path).size(), 1u);
}

// The second argument is the current time, so 60 gives 1000 + 60 = 1060. A missing, negative,
// fractional, null or string expires_in falls back to 300 s and gives 1300, without failing the
// sign-in.
TEST(TokenResponse, Parsing) {
  struct Case {
    std::string body;
    std::uint64_t expires_at;
  };
  const Case cases[] = {
      {R"({"access_token":"a","expires_in":60})", 1060},   {R"({"access_token":"a"})", 1300},
      {R"({"access_token":"a","expires_in":-5})", 1300},   {R"({"access_token":"a","expires_in":1.5})", 1300},
      {R"({"access_token":"a","expires_in":null})", 1300}, {R"({"access_token":"a","expires_in":"60"})", 1300},
  };
  for (const auto& c : cases) {
    auto r = auth::parse_token_response(c.body, 1000);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->expires_at, c.expires_at) << c.body;
  }
  // A refresh_token of the wrong type counts as absent, while an access_token of the wrong type
  // fails the whole reply, as a missing one does.
  auto r = auth::parse_token_response(R"({"access_token":"a","refresh_token":5,"id_token":"i"})", 1000);
  EXPECT_FALSE(r->refresh_token);
  EXPECT_EQ(r->id_token, "i");
  EXPECT_EQ(auth::parse_token_response("[]", 1000).error(), "missing access_token");
  EXPECT_EQ(auth::parse_token_response(R"({"access_token":1})", 1000).error(), "missing access_token");
  EXPECT_THAT(auth::parse_token_response("{", 1000).error(), StartsWith("token JSON: "));
  // The lifetime is kept beside the expiry because the freshness margin is derived from it; it
  // takes the same default of 300 s.
  EXPECT_EQ(auth::parse_token_response(R"({"access_token":"a","expires_in":30})", 1000)->lifetime, 30u);
  EXPECT_EQ(auth::parse_token_response(R"({"access_token":"a"})", 1000)->lifetime, 300u);
}

TEST(TokenErrorMessage, TransientIsAlwaysTheSameUserText) {
  // A Rejected message reaches the user unchanged. A Transient one is replaced by a fixed text, so
  // statuses and keychain details stay out of the user's sight.
  EXPECT_EQ(auth::token_error_message({TokenError::Kind::Rejected, "not authenticated"}), "not authenticated");
  for (const char* m : {"refresh failed: refresh endpoint 503 Service Unavailable: x", "чтение сессии: bus"})
    EXPECT_EQ(auth::token_error_message({TokenError::Kind::Transient, m}),
              "Сервер временно недоступен. Попробуйте ещё раз.");
}

}  // namespace
}  // namespace tulor::testing_auth

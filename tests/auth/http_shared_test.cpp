// Proxy replies, the account API base, the home-window check and form encoding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/text.hpp"
#include "fakes/http_server.hpp"
#include "auth/http_shared.hpp"
#include "auth/tokens.hpp"
#include "config/backend.hpp"
#include "app/services.hpp"
#include "fakes/memory_keychain.hpp"
#include "backend/proxy_support.hpp"
#include "build_config.hpp"

namespace tulor {
namespace {

using ::testing::StartsWith;

// Puts the reply on the same route at each call, so one server can serve a series of replies, and
// reads it through the real client and parser. The client is static and shared by the calls.
Result<Json, std::string> reply_for(fakes::HttpServer& server, fakes::Reply reply) {
  server.route("*", "/r", [reply](const fakes::RecordedRequest&) { return reply; });
  http::Request req;
  req.url = server.base_url() + "/r";
  static const auto client = auth::make_http_client();
  return http::read_json_reply<Json>(client->perform(req));
}

TEST(ReadJsonReply, StatusesAndBodies) {
  fakes::HttpServer server;
  // A 204, an empty 200 and a literal null body give the same JSON null, so callers need not tell
  // them apart.
  EXPECT_EQ(*reply_for(server, fakes::Reply::json(204, "")), Json(nullptr));
  EXPECT_EQ(*reply_for(server, fakes::Reply::json(200, "")), Json(nullptr));
  EXPECT_EQ(*reply_for(server, fakes::Reply::json(200, "null")), Json(nullptr));
  EXPECT_EQ(*reply_for(server, fakes::Reply::json(201, R"({"id":1})")), Json::parse(R"({"id":1})"));
  EXPECT_THAT(reply_for(server, fakes::Reply::json(200, "<html>")).error(), StartsWith("parse JSON: "));
  EXPECT_EQ(reply_for(server, fakes::Reply::json(404, "")).error(), "HTTP 404: ");

  std::string cyrillic;
  // The letters take two bytes each, so the body is 4000 bytes long and 1000 of them remain. A
  // limit counted in bytes would keep half as many letters.
  for (int i = 0; i < 2000; ++i) cyrillic += "я";
  const auto long_error = reply_for(server, fakes::Reply::text(500, cyrillic)).error();
  EXPECT_EQ(long_error, "HTTP 500: " + cyrillic.substr(0, 1000));  // 500 letters of two bytes each

  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, so the error text stays valid
  // UTF-8.
  EXPECT_EQ(reply_for(server, fakes::Reply::text(400, "bad \xFF byte")).error(), "HTTP 400: bad \xEF\xBF\xBD byte");
}

TEST(ReadJsonReply, BrokenBodiesAndSendFailures) {
  fakes::HttpServer server;
  fakes::Reply cut;
  cut.status = 502;
  cut.pieces = {{std::chrono::milliseconds(0), "partial"}};
  cut.drop_after_pieces = true;
  // With an error status the status is still reported, and the partial text is left out. With 200
  // below, the same broken body is itself the error.
  EXPECT_EQ(reply_for(server, cut).error(), "HTTP 502: ");
  cut.status = 200;
  EXPECT_THAT(reply_for(server, cut).error(), StartsWith("read body: "));
  // The connection closes before a status arrives, which puts the failure under the network
  // prefix.
  EXPECT_THAT(reply_for(server, fakes::Reply::dropped()).error(), StartsWith("network: "));
}

// Forwarded replies keep the server's member order; both forms share every other rule.
TEST(ReadJsonReply, OrderedFormKeepsMemberOrder) {
  http::Response r;
  r.status = 200;
  r.body = R"({"b":1,"a":{"d":2,"c":3}})";
  auto ordered = http::read_json_reply<OJson>(http::Sent(r));
  ASSERT_TRUE(ordered);
  EXPECT_EQ(json::dump(*ordered), R"({"b":1,"a":{"d":2,"c":3}})");
  // The plain form sorts member names at both levels, so a comes before b and c before d.
  EXPECT_EQ(json::dump(*http::read_json_reply<Json>(http::Sent(r))), R"({"a":{"c":3,"d":2},"b":1})");
  r.body = "{\"a\":";
  EXPECT_THAT(http::read_json_reply<OJson>(http::Sent(r)).error(), StartsWith("parse JSON: "));
  // The body is still the truncated JSON from above, so a null result shows that a 204 is not
  // parsed.
  r.status = 204;
  EXPECT_EQ(*http::read_json_reply<OJson>(http::Sent(r)), OJson(nullptr));
  r.status = 409;
  r.body = "conflict";
  EXPECT_EQ(http::read_json_reply<OJson>(http::Sent(r)).error(), "HTTP 409: conflict");
}

TEST(WebAccountApiBase, FromTheEnvironmentOrTheSite) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  const std::string site(text::trim_trailing_slashes(build::kSiteUrl));
  // A blank value counts as unset. Otherwise trailing slashes are removed but spaces are kept, so
  // in the fourth case the space at the end shields the slash before it.
  const Case cases[] = {
      {nullptr, site},
      {"   ", site},
      {"https://api.example.test//", "https://api.example.test"},
      {"https://api.example.test/ ", "https://api.example.test/ "},
      {"https://api.example.test/v2/", "https://api.example.test/v2"},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("TULOR_KESTA_API_BASE", c.value, 1);
    else unsetenv("TULOR_KESTA_API_BASE");
    EXPECT_EQ(config::web_api_base(), c.expected) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so the last value must not reach later tests.
  unsetenv("TULOR_KESTA_API_BASE");
}

TEST(FormUrlencode, LowerCaseHexAndPlusForSpace) {
  EXPECT_EQ(auth::form_urlencode("http://127.0.0.1:49152/callback"), "http%3a%2f%2f127.0.0.1%3a49152%2fcallback");
  EXPECT_EQ(auth::form_urlencode("a b~-._Z9"), "a+b~-._Z9");
  // The Cyrillic letter is encoded as its two UTF-8 bytes, d0 and b6. A literal plus must become
  // %2b, because a bare plus stands for a space.
  EXPECT_EQ(auth::form_urlencode("ж+&="), "%d0%b6%2b%26%3d");
}

// The application's services share one client (sign-in, tokens, back-end calls), which sends no
// User-Agent.
TEST(SharedClient, OneInstanceWithoutUserAgent) {
  fakes::HttpServer server;
  server.route("GET", "/ua", [](const fakes::RecordedRequest&) { return fakes::Reply::text(200, "ok"); });
  auth::AuthConfig config;
  config.http = auth::make_http_client();
  config.keychain = std::make_shared<keychain::MemoryKeychain>();
  app::Services services;
  services.auth = std::make_shared<auth::Auth>(config);
  // Compares addresses, not settings: the client inside Auth must be the very object that was
  // passed in. The request below through config.http therefore speaks for the other users too.
  EXPECT_EQ(&services.auth->http_client(), config.http.get());
  EXPECT_EQ(backend::link_of(services).auth->shared_http_client(), config.http);
  http::Request req;
  req.url = server.base_url() + "/ua";
  ASSERT_TRUE(config.http->perform(req));
  EXPECT_FALSE(server.requests_to("/ua")[0].header("user-agent"));
}

}  // namespace
}  // namespace tulor

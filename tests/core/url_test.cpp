/*
 * Runs `url::parse` over tables of addresses and checks both outcomes: the separate parts, or the
 * exact reason text for a refusal. From the parsed parts it also checks what is put together
 * again: the Host header value, the request target, the origin and the effective port. Each case
 * is parsed afresh, so the order of cases does not matter.
 */
#include <gtest/gtest.h>

#include "core/url.hpp"

namespace tulor {
namespace {

// The parts of addresses the application meets: back-end and sign-in addresses, the loopback
// redirect, IPv6 literals, an explicit default port, user information (kept apart, for the caller
// to refuse or drop).
TEST(Url, Parts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;  // 0: not written
    const char* path;
    const char* query;  // nullptr: none
    const char* userinfo;  // nullptr: none
    const char* host_header;
    const char* target;
  };
  // Parsing lowers the scheme's case but keeps the host's, and leaves percent escapes undecoded.
  // User information ends at the last '@', so "u:p@w@h" gives host "h". An IPv6 host loses its
  // brackets and regains them in the header. Port 443 on wss stays in `port` but is left out of
  // the header, and an empty path becomes "/" only in the target.
  const Case cases[] = {
      {"https://api.example.org", "https", "api.example.org", 0, "", nullptr, nullptr, "api.example.org", "/"},
      {"HTTP://Example.org:8080/a/b?x=1&y=2#frag", "http", "Example.org", 8080, "/a/b", "x=1&y=2", nullptr,
       "Example.org:8080", "/a/b?x=1&y=2"},
      {"http://127.0.0.1:51234/callback?code=c&state=s", "http", "127.0.0.1", 51234, "/callback", "code=c&state=s",
       nullptr, "127.0.0.1:51234", "/callback?code=c&state=s"},
      {"wss://h:443/x", "wss", "h", 443, "/x", nullptr, nullptr, "h", "/x"},
      {"ws://[::1]:9/x", "ws", "::1", 9, "/x", nullptr, nullptr, "[::1]:9", "/x"},
      {"https://[2001:db8::7]/", "https", "2001:db8::7", 0, "/", nullptr, nullptr, "[2001:db8::7]", "/"},
      {"https://key@o1.reports.example/42", "https", "o1.reports.example", 0, "/42", nullptr, "key",
       "o1.reports.example", "/42"},
      {"http://u:p@w@h/", "http", "h", 0, "/", nullptr, "u:p@w", "h", "/"},
      {"ws://h?q", "ws", "h", 0, "", "q", nullptr, "h", "/?q"},
      {"http://h:/p", "http", "h", 0, "/p", nullptr, nullptr, "h", "/p"},
      {"http://h/%20a?b=%2F", "http", "h", 0, "/%20a", "b=%2F", nullptr, "h", "/%20a?b=%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = url::parse(c.text);
    // Stops at a failed parse, because the checks below dereference the result.
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    // Zero can stand for "not written" because the parser refuses port 0 as a number.
    EXPECT_EQ(u->port.value_or(0), c.port);
    EXPECT_EQ(u->path, c.path);
    // The null test must come first, as a std::string cannot be built from nullptr. Comparing
    // optionals also keeps an absent query apart from an empty one.
    EXPECT_EQ(u->query, c.query ? std::optional<std::string>(c.query) : std::nullopt);
    EXPECT_EQ(u->userinfo, c.userinfo ? std::optional<std::string>(c.userinfo) : std::nullopt);
    EXPECT_EQ(u->host_header(), c.host_header);
    EXPECT_EQ(u->target(), c.target);
  }
}

TEST(Url, DefaultPortsAndOrigin) {
  EXPECT_EQ(url::parse("http://h")->port_or_default(), 80);
  EXPECT_EQ(url::parse("ws://h")->port_or_default(), 80);
  EXPECT_EQ(url::parse("https://h")->port_or_default(), 443);
  EXPECT_EQ(url::parse("wss://h:8443")->port_or_default(), 8443);
  // An unknown scheme still parses; it merely has no default port to offer.
  EXPECT_FALSE(url::parse("ftp://h")->port_or_default().has_value());
  // The origin drops user information, path, query and fragment, but keeps a port that is not the
  // scheme's default.
  EXPECT_EQ(url::parse("https://key@h:8443/p?q#f")->origin(), "https://h:8443");
  EXPECT_EQ(url::parse("http://[::1]/x")->origin(), "http://[::1]");
}

// Bad input fails with a reason, never with a half-read address: a raw space or line break
// anywhere, no host, a port out of range, a broken IPv6 literal.
TEST(Url, BadInput) {
  struct Case {
    std::string text;
    const char* reason;
  };
  // The reason shows which check refuses first: "mailto:a@b" lacks "://" and so counts as having
  // no scheme, and "a:b:80" fails on its host, not its port. Port 65536 is one past the 16-bit
  // range, and the far longer number must fail too instead of wrapping into range. The fragment is
  // checked for control characters although it is not part of the target.
  const Case cases[] = {
      {"", "missing scheme"},
      {"api.example.org/x", "missing scheme"},
      {"mailto:a@b", "missing scheme"},
      {"1http://h/", "invalid scheme"},
      {"ht tp://h/", "invalid scheme"},
      {"https:///x", "empty host"},
      {"https://key@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://h:0/", "invalid port number"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999999/", "invalid port number"},
      {"http://h:+80/", "invalid port number"},
      {"http://h:x/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 host"},
      {"http://[]/", "invalid IPv6 host"},
      {"http://[not-v6]/", "invalid IPv6 host"},
      {"http://[::1]x/", "invalid authority"},
      {"http://a:b:80/", "invalid host"},
      {"http://h x/", "invalid host"},
      {"http://h\\x/", "invalid host"},
      {std::string("http://h\0/", 9), "invalid host"},
      {"http://h/a b", "invalid character in path"},
      {"http://h/a\r\nX-Evil: 1", "invalid character in path"},
      {"http://h/?a\tb", "invalid character in path"},
      {"http://h/#\x7f", "invalid character in path"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.text);
    ASSERT_FALSE(u) << c.text;
    // Compares the whole text, so rewording a reason in the parser means changing this table as
    // well.
    EXPECT_EQ(u.error(), c.reason) << c.text;
  }
}

}  // namespace
}  // namespace tulor

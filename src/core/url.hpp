#pragma once
// Absolute addresses ("scheme://[userinfo@]host[:port][/path][?query][#fragment]"), parsed once by
// one rule for every caller: the WebSocket client, the sign-in redirect, the configured back-end and
// crash-report addresses. The parser is strict where a lax reading would be unsafe (a space, a line
// break or a control character anywhere, an empty host, a port outside 1..65535) and leaves
// percent-escapes as they are.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tulor::url {

struct Url {
  std::string scheme;    // lower-cased, without "://"
  std::optional<std::string> userinfo;  // what stood before "@" in the authority, when it has one
  std::string host;      // without the brackets of an IPv6 literal; as written otherwise
  std::optional<std::uint16_t> port;  // only when written
  std::string path;      // "" or beginning with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  /// The written port, else the scheme's default (http/ws 80, https/wss 443); nullopt for a scheme
  /// without one.
  std::optional<std::uint16_t> port_or_default() const;
  /// "host" or "host:port" as an HTTP Host header carries it (an IPv6 literal in brackets); the port
  /// only when written and not the scheme's default.
  std::string host_header() const;
  /// The request target: the path ("/" when empty) and "?query" when there is one.
  std::string target() const;
  /// "scheme://host[:port]": no user information, path, query or fragment.
  std::string origin() const;
};

/// The scheme's default port: 80 for "http" and "ws", 443 for "https" and "wss".
std::optional<std::uint16_t> default_port(std::string_view scheme);

/// Parses an absolute address; fails with a short English reason ("missing scheme", "empty host",
/// "invalid port number", "invalid IPv6 host", "invalid character in path", …).
Result<Url, std::string> parse(std::string_view text);

}  // namespace tulor::url

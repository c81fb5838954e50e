/*
 * Splits an absolute address into its parts and builds the strings a request needs back out of
 * them. The parse runs from the left: scheme, authority up to the first '/', '?' or '#', then the
 * tail, with the first failure ending it. The methods of Url only read the parsed fields. Since
 * the host is stored without brackets, they take a colon in it as the sign of an IPv6 literal and
 * put the brackets back.
 */
#include "core/url.hpp"

#include "core/text.hpp"

namespace tulor::url {

namespace {

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// No byte of an address may be a control character or a space (a raw line break would let a caller
// smuggle a header or a second line into what it builds from the address).
bool clean(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

bool ipv6_literal(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h)
    if (!(text::hex_digit_value(c) >= 0 || c == ':' || c == '.')) return false;
  return h.find(':') != std::string_view::npos;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::host_header() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // Both sides are optionals, so a written port under a scheme without a default differs from
  // nullopt and is kept. With "https", 443 is dropped and 8443 stays.
  if (port && port != default_port(scheme)) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  // Unlike host_header(), a written port stays even when it is the scheme's default.
  if (port) out += ":" + std::to_string(*port);
  return out;
}

Result<Url, std::string> parse(std::string_view text) {
  Url u;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || text.substr(colon, 3) != "://")
    return unexpected(std::string("missing scheme"));
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(text[i], i == 0)) return unexpected(std::string("invalid scheme"));
  u.scheme = text::to_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);

  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!clean(authority)) return unexpected(std::string("invalid host"));
  // The last '@' separates, so "a@b@host" gives user info "a@b" and host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(std::string("invalid IPv6 host"));
    host = authority.substr(1, close - 1);
    if (!ipv6_literal(host)) return unexpected(std::string("invalid IPv6 host"));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return unexpected(std::string("invalid authority"));
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);  // empty ("host:"): the scheme's default
  }
  if (host.empty()) return unexpected(std::string("empty host"));
  // An unbracketed host was cut at its last colon, so one still left means an IPv6 address without
  // brackets: "::1" splits into ":" and "1" and is refused here.
  for (char c : host)
    if (c == '\\' || c == '[' || c == ']' || (c == ':' && authority.front() != '['))
      return unexpected(std::string("invalid host"));
  u.host = std::string(host);
  if (!port.empty()) {
    const auto n = text::parse_decimal(port, {.allow_plus = false});
    // The range is checked on the 64-bit value, before the cast could wrap 65536 to 0.
    if (!n || *n == 0 || *n > 65535) return unexpected(std::string("invalid port number"));
    u.port = static_cast<std::uint16_t>(*n);
  }

  if (!clean(tail)) return unexpected(std::string("invalid character in path"));
  // The fragment is cut first because it may hold a '?': "/a#b?c" has path "/a", fragment "b?c"
  // and no query.
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(tail.substr(hash + 1));
    tail = tail.substr(0, hash);
  }
  // "/a?" yields a query that is present but empty, so target() writes the '?' again.
  if (const auto q = tail.find('?'); q != std::string_view::npos) {
    u.query = std::string(tail.substr(q + 1));
    tail = tail.substr(0, q);
  }
  u.path = std::string(tail);
  return u;
}

}  // namespace tulor::url

/*
 * Builds two kinds of text for the sign-in requests, an encoded form value and a refusal message,
 * with no state kept between calls.
 */
#include "auth/http_shared.hpp"

#include "cmd/commands.hpp"

namespace tulor::auth {

std::string form_urlencode(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0..15 for non-ASCII bytes: 0xD0 becomes "%d0".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string refusal_text(std::string_view what, const http::Exchange& ex) {
  return std::string(what) + " " + http::status_text(ex.status) + ": " + ex.body();
}

}  // namespace tulor::auth

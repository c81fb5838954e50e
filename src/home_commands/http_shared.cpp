/*
 * Turns the outcome of a back-end request into JSON or an error text, and encodes form values.
 */
#include "home_commands/http_shared.hpp"

#include "core/text.hpp"
#include "lib/commands.hpp"

namespace tulor::auth {

Result<Json, std::string> read_json_reply(const Sent& sent) {
  if (!sent) {
    const auto& e = sent.error();
    // Status 0 means that the failure came before any status; otherwise the status decides, and a
    // 204 stays a null result even here.
    if (e.status == 0) return unexpected("network: " + http::error_text(e));
    if (e.status >= 200 && e.status <= 299) {
      if (e.status == 204) return Json(nullptr);
      return unexpected("read body: " + http::error_text(e));
    }
    return unexpected("HTTP " + std::to_string(e.status) + ": ");
  }
  const auto& r = *sent;
  if (r.status == 204) return Json(nullptr);
  if (r.status >= 200 && r.status <= 299) {
    if (r.body.empty()) return Json(nullptr);
    try {
      return json::parse(r.body);
    } catch (const std::exception& e) {
      return unexpected("parse JSON: " + std::string(e.what()));
    }
  }
  const std::string body = text::utf8_lossy(r.body);
  // The first 500 characters, never a character cut in half.
  std::size_t i = 0, chars = 0;
  while (i < body.size() && chars < 500) {
    // Steps over the lead byte, then over continuation bytes (10xxxxxx): "й" is D0 B9, so i grows
    // by 2 and chars by 1.
    ++i;
    while (i < body.size() && (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return unexpected("HTTP " + std::to_string(r.status) + ": " + body.substr(0, i));
}

std::string form_urlencode(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: "/" is 0x2F and gives "%2f". The unsigned loop variable keeps bytes from
      // 0x80 up from becoming negative indexes.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace tulor::auth

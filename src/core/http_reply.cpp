#include "core/http_reply.hpp"

#include "core/text.hpp"

namespace tulor::http {

template <class J>
Result<J, std::string> read_json_reply(const Sent& sent) {
  if (!sent) {
    const auto& e = sent.error();
    if (e.status == 0) return unexpected("network: " + error_text(e));
    if (e.status >= 200 && e.status <= 299) {
      if (e.status == 204) return J(nullptr);
      return unexpected("read body: " + error_text(e));
    }
    return unexpected("HTTP " + std::to_string(e.status) + ": ");
  }
  const auto& r = *sent;
  if (r.status == 204) return J(nullptr);
  if (r.status >= 200 && r.status <= 299) {
    if (r.body.empty()) return J(nullptr);
    try {
      if constexpr (std::is_same_v<J, OJson>) return json::parse_ordered(r.body);
      else return json::parse(r.body);
    } catch (const std::exception& e) {
      return unexpected("parse JSON: " + std::string(e.what()));
    }
  }
  const std::string body = text::utf8_lossy(r.body);
  return unexpected("HTTP " + std::to_string(r.status) + ": " + std::string(text::utf8_first_chars(body, 500)));
}

template Result<Json, std::string> read_json_reply<Json>(const Sent&);
template Result<OJson, std::string> read_json_reply<OJson>(const Sent&);

}  // namespace tulor::http

/*
 * Turns a login request into a stored one-time code, and that code into tokens. Both ways of
 * logging in, automatic and by form, end in approve, which saves the user, challenge and redirect
 * address in codes_ for on_exchange to read back. So the order is login, redirect, exchange, and a
 * code that approve did not store is refused. m_ guards the settings, codes and counters;
 * callbacks are copied under it and called after its release, so they may use this object without
 * blocking on themselves.
 */
#include "fakes/web_platform.hpp"

#include <openssl/sha.h>

#include "core/text.hpp"

namespace tulor::fakes {

namespace {

// Both quote characters are escaped too, so the result fits inside a quoted attribute, as
// on_login's hidden fields need. Each input character is handled once, so the & of a fresh &lt; is
// not escaped again.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// SHA-256 gives 32 bytes, which unpadded base64url writes as 43 characters; approve checks a
// challenge for that length.
std::string s256(std::string_view verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return text::base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

bool loopback_callback(const std::string& uri) {
  if (!text::starts_with(uri, "http://127.0.0.1:")) return false;
  // The prefix is 17 characters long, so the search starts at the port. With port 5000 the slash
  // is at 21, and the rest must equal /callback exactly: a query or longer path is refused.
  const auto slash = uri.find('/', 17);
  return slash != std::string::npos && uri.substr(slash) == "/callback";
}

// The title is escaped here, but body goes in as markup, so callers escape the values they put in
// it.
Reply page(int status, const std::string& title, const std::string& body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
           "</title><style>body{font-family:system-ui,sans-serif;background:#fafafa;display:flex;justify-content:"
           "center;padding-top:12vh}form,div.box{background:#fff;padding:32px;border-radius:12px;box-shadow:0 2px "
           "12px #0001;min-width:320px}input{display:block;width:100%;margin:6px 0 14px;padding:8px;box-sizing:"
           "border-box}button{padding:10px 18px}</style></head><body>" +
           body + "</body></html>";
  return r;
}

}  // namespace

// The routes capture this and idp_ is a reference, so this object and the provider must outlive
// the server's last request.
FakeWebPlatform::FakeWebPlatform(HttpServer& server, FakeIdentityProvider& idp) : idp_(idp) {
  server.route("GET", "/login", [this](const RecordedRequest& r) { return on_login(r); });
  server.route("GET", "/login/approve", [this](const RecordedRequest& r) { return on_approve(r); });
  server.route("POST", "/api/v1/auth/desktop/exchange", [this](const RecordedRequest& r) { return on_exchange(r); });
}

void FakeWebPlatform::set_auto_approve(std::optional<FakeUser> user) {
  std::lock_guard l(m_);
  auto_user_ = std::move(user);
}
void FakeWebPlatform::set_redirect_query(std::function<std::string(const std::string&, const std::string&)> fn) {
  std::lock_guard l(m_);
  redirect_query_ = std::move(fn);
}
void FakeWebPlatform::set_exchange_override(std::function<std::optional<Reply>(const RecordedRequest&)> fn) {
  std::lock_guard l(m_);
  exchange_override_ = std::move(fn);
}
int FakeWebPlatform::exchange_count() const {
  std::lock_guard l(m_);
  return exchanges_;
}
std::optional<RecordedRequest> FakeWebPlatform::last_login_request() const {
  std::lock_guard l(m_);
  return last_login_;
}

Reply FakeWebPlatform::approve(const FakeUser& user, const RecordedRequest& r) {
  const auto redirect_uri = r.query_param("redirect_uri").value_or("");
  const auto state = r.query_param("state").value_or("");
  const auto challenge = r.query_param("code_challenge").value_or("");
  if (!loopback_callback(redirect_uri) || r.query_param("code_challenge_method") != "S256" || state.empty() ||
      challenge.size() != 43)
    return page(400, "Ошибка входа", "<div class=\"box\">Неверный запрос входа.</div>");
  const std::string code = "code-" + random_hex(16);
  std::function<std::string(const std::string&, const std::string&)> custom;
  {
    std::lock_guard l(m_);
    codes_[code] = PendingCode{user, challenge, redirect_uri};
    custom = redirect_query_;
  }
  // A custom query is used as returned, so the callback does its own encoding; an empty one gives
  // a redirect without a question mark. The code stays stored either way.
  const std::string query = custom ? custom(state, code) : "code=" + text::url_encode(code) + "&state=" + text::url_encode(state);
  Reply rep;
  rep.status = 302;
  rep.headers.emplace_back("Location", redirect_uri + (query.empty() ? "" : "?" + query));
  return rep;
}

Reply FakeWebPlatform::on_login(const RecordedRequest& r) {
  std::optional<FakeUser> user;
  {
    std::lock_guard l(m_);
    if (r.query_param("redirect_uri")) last_login_ = r;  // not the sign-in's warm-up request
    user = auto_user_;
  }
  if (user) return approve(*user, r);
  std::string hidden;
  // The form sends these back by GET under the same names, so approve reads them just as it does
  // from a direct login.
  for (const char* k : {"desktop", "redirect_uri", "state", "code_challenge", "code_challenge_method"})
    hidden += "<input type=\"hidden\" name=\"" + std::string(k) + "\" value=\"" +
              html_escape(r.query_param(k).value_or("")) + "\">";
  return page(200, "Вход — Тулор (локальный стенд)",
              "<form method=\"get\" action=\"/login/approve\"><h2>Вход (локальный стенд)</h2>" + hidden +
                  "<label>Имя<input name=\"name\" value=\"Тестовый Пользователь\" required></label>"
                  "<label>E-mail<input name=\"email\" value=\"dev@example.test\"></label>"
                  "<button type=\"submit\">Войти как этот пользователь</button></form>");
}

Reply FakeWebPlatform::on_approve(const RecordedRequest& r) {
  FakeUser u;
  const std::string name = r.query_param("name").value_or("");
  if (name.empty()) return page(400, "Ошибка входа", "<div class=\"box\">Укажите имя.</div>");
  u.name = name;
  const std::string email = r.query_param("email").value_or("");
  if (!email.empty()) {
    u.email = email;
    u.email_verified = true;
  }
  // Derived from the input alone, so the same email, or the same name when there is no email,
  // gives the same sub at each sign-in.
  u.sub = "dev-" + text::hex_lower(email.empty() ? name : email).substr(0, 32);
  u.preferred_username = email.empty() ? name : email.substr(0, email.find('@'));
  return approve(u, r);
}

Reply FakeWebPlatform::on_exchange(const RecordedRequest& r) {
  std::function<std::optional<Reply>(const RecordedRequest&)> override_fn;
  {
    std::lock_guard l(m_);
    // Counted before any check, so overridden and refused exchanges count too.
    ++exchanges_;
    override_fn = exchange_override_;
  }
  if (override_fn)
    if (auto rep = override_fn(r)) return *rep;
  Json body;
  try {
    body = json::parse(r.body);
  } catch (...) {
    return Reply::json(400, R"({"error":"invalid_request"})");
  }
  // is_object comes first because value() throws on other types; a missing key yields null, which
  // fails is_string and gets the same 400.
  if (!body.is_object() || !body.value("code", Json()).is_string() || !body.value("code_verifier", Json()).is_string() ||
      !body.value("redirect_uri", Json()).is_string())
    return Reply::json(400, R"({"error":"invalid_request"})");
  PendingCode pending;
  {
    // Lookup and removal share one lock, so two exchanges of the same code cannot both find it.
    // Removal also precedes the checks below: a wrong verifier uses the code up.
    std::lock_guard l(m_);
    auto it = codes_.find(body["code"].get<std::string>());
    if (it == codes_.end()) return Reply::json(400, R"({"error":"invalid_grant","error_description":"unknown code"})");
    pending = it->second;
    codes_.erase(it);  // a code is good once
  }
  if (s256(body["code_verifier"].get<std::string>()) != pending.challenge)
    return Reply::json(400, R"({"error":"invalid_grant","error_description":"PKCE verification failed"})");
  if (body["redirect_uri"].get<std::string>() != pending.redirect_uri)
    return Reply::json(400, R"({"error":"invalid_grant","error_description":"redirect_uri mismatch"})");
  return Reply::json(200, json::dump(idp_.issue(pending.user)));
}

}  // namespace tulor::fakes

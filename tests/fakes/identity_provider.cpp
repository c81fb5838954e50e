/*
 * Answers the token, userinfo, logout and revoke requests of an OpenID Connect client from two
 * in-memory maps, one of refresh tokens and one of access tokens. The constructor binds the
 * handlers to the server's routes. A test gets its first token pair from issue(), and on_token
 * trades a refresh token for a new pair through the same issue_locked. The handlers run on the
 * server's thread while the test calls the setters and checks, so both sides take m_ before
 * touching the maps, counters and scripted settings.
 */
#include "fakes/identity_provider.hpp"

#include <openssl/rand.h>

#include "core/text.hpp"

namespace tulor::fakes {

namespace {
// Returns -1 for a character that is not a hex digit; form_decode relies on this to recognise a
// malformed escape.
int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Malformed or truncated escapes are kept as they stand: "a%20b+c" becomes "a b c", while "%4" and
// "%zz" come out unchanged.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter "A"; the two digits are then skipped, with
      // the loop's own increment passing the percent sign.
      out += static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2]));
      i += 2;
    } else out += s[i];
  }
  return out;
}
std::string path_of(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? std::string() : url.substr(slash);
}
}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  if (body.empty()) return out;
  // Splitting comes before decoding, so an escaped separator stays inside its value: "a=1%262&b"
  // gives ("a", "1&2") and ("b", ""). Only the first "=" separates name from value.
  for (const auto& kv : text::split(body, '&')) {
    const auto eq = kv.find('=');
    out.emplace_back(form_decode(std::string_view(kv).substr(0, eq)),
                     eq == std::string::npos ? std::string() : form_decode(std::string_view(kv).substr(eq + 1)));
  }
  return out;
}

// The first field of that name wins. A missing field and an empty one both give an empty string,
// so callers cannot tell them apart.
std::string form_value(const std::vector<std::pair<std::string, std::string>>& form, std::string_view name) {
  for (const auto& [k, v] : form)
    if (k == name) return v;
  return {};
}

// The text is twice as long as `bytes`: 24 bytes give 48 hex digits.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return text::hex_lower(raw);
}

// Unset optional fields are left out rather than written as null, so a test can model a profile
// that lacks a claim. `sub` is written even when empty.
OJson FakeUser::claims() const {
  OJson j = OJson::object();
  j["sub"] = sub;
  if (name) j["name"] = *name;
  if (email) j["email"] = *email;
  if (email_verified) j["email_verified"] = *email_verified;
  if (preferred_username) j["preferred_username"] = *preferred_username;
  if (picture) j["picture"] = *picture;
  return j;
}

// The routes capture `this`, so the provider must stay alive and in place for as long as the
// server can still dispatch requests to them.
FakeIdentityProvider::FakeIdentityProvider(HttpServer& server, std::string realm_url)
    : realm_url_(std::move(realm_url)) {
  const std::string base = path_of(realm_url_) + "/protocol/openid-connect";
  server.route("POST", base + "/token", [this](const RecordedRequest& r) { return on_token(r); });
  server.route("GET", base + "/userinfo", [this](const RecordedRequest& r) { return on_userinfo(r); });
  server.route("POST", base + "/logout", [this](const RecordedRequest& r) { return on_logout(r); });
  server.route("POST", base + "/revoke", [this](const RecordedRequest& r) { return on_revoke(r); });
}

// Whole seconds since the Unix epoch, as JWT times are counted, unless a scripted clock is set.
// issue_locked gets here with m_ held, so that clock must not call a method that locks m_.
std::uint64_t FakeIdentityProvider::now() const {
  if (clock_) return clock_();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The text ends with a dot because the third part, the signature, is empty for "alg": "none"; the
// dot keeps the three-part JWT shape.
std::string FakeIdentityProvider::make_jwt(const OJson& claims) {
  const std::string header = R"({"alg":"none","typ":"JWT"})";
  return text::base64url_encode_nopad(header) + "." + text::base64url_encode_nopad(json::dump(claims)) + ".";
}

OJson FakeIdentityProvider::id_token_claims(const FakeUser& user) const {
  OJson c = OJson::object();
  c["iss"] = realm_url_;
  c["aud"] = kClientId;
  c["azp"] = kClientId;
  c["iat"] = now();
  // With expires_in_ unset the ID token still gets a lifetime of 300 seconds, so an "iat" of 1000
  // gives an "exp" of 1300, although the token reply then has no expires_in.
  c["exp"] = now() + expires_in_.value_or(300);
  const OJson profile = user.claims();
  // Profile claims are copied last and would replace a default of the same name.
  for (const auto& [k, v] : profile.items()) c[k] = v;
  return c;
}

// The caller must hold m_, which is not recursive.
OJson FakeIdentityProvider::issue_locked(const FakeUser& user) {
  const std::string access = "at-" + random_hex(24);
  const std::string refresh = "rt-" + random_hex(24);
  if (issue_refresh_token_) refresh_tokens_[refresh] = user;
  // The access token remembers the refresh token it was issued with, so that revoking the latter
  // removes both. The link is empty when no refresh token is handed out.
  access_tokens_[access] = {user, issue_refresh_token_ ? refresh : std::string()};
  OJson j = OJson::object();
  j["access_token"] = access;
  j["token_type"] = "Bearer";
  if (expires_in_) j["expires_in"] = *expires_in_;
  if (issue_refresh_token_) j["refresh_token"] = refresh;
  if (issue_id_token_) {
    OJson claims = id_token_claims(user);
    // The hook runs under m_, so it may edit the claims but must not call methods of this class
    // that lock it.
    if (claims_hook_) claims_hook_(claims);
    j["id_token"] = make_jwt(claims);
  }
  return j;
}

OJson FakeIdentityProvider::issue(const FakeUser& user) {
  std::lock_guard lock(m_);
  return issue_locked(user);
}

Reply FakeIdentityProvider::on_token(const RecordedRequest& r) {
  std::function<std::optional<Reply>(const RecordedRequest&)> override_fn;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(m_);
    // Counts each request to the endpoint, including those that are overridden, rejected or
    // dropped later.
    ++refreshes_;
    override_fn = token_override_;
    delay = token_delay_;
  }
  // The override was copied out and runs without the lock, so it may call issue() or the setters
  // without a deadlock. Returning nullopt passes the request on to the normal handling.
  if (override_fn) {
    if (auto rep = override_fn(r)) {
      // The longer delay wins: a reply with 50 ms of its own under a token delay of 200 ms waits
      // 200 ms. An overridden reply does not use up a scripted drop.
      rep->delay = std::max(rep->delay, delay);
      return *rep;
    }
  }
  const auto form = parse_form(r.body);
  Reply rep;
  if (form_value(form, "grant_type") != "refresh_token" || form_value(form, "client_id") != kClientId) {
    rep = Reply::json(400, R"({"error":"unsupported_grant_type"})");
  } else {
    std::lock_guard lock(m_);
    auto it = refresh_tokens_.find(form_value(form, "refresh_token"));
    if (it == refresh_tokens_.end()) {
      rep = Reply::json(400, R"({"error":"invalid_grant","error_description":"Token is not active"})");
    } else {
      // Copied before the erase, which destroys the map's element. Access tokens issued before the
      // rotation stay valid.
      const FakeUser user = it->second;
      refresh_tokens_.erase(it);  // rotation: a refresh token is good once
      rep = Reply::json(200, json::dump(issue_locked(user)));
    }
  }
  {
    std::lock_guard lock(m_);
    // Checked after the grant was carried out, so the old refresh token is already spent when the
    // connection is cut. A 400 reply uses up one drop as well.
    if (drop_token_replies_ > 0) {
      --drop_token_replies_;
      rep = Reply::dropped();
    }
  }
  // Set last, because the reply may just have been replaced by a dropped one.
  rep.delay = delay;
  return rep;
}

Reply FakeIdentityProvider::on_userinfo(const RecordedRequest& r) {
  std::function<std::optional<Reply>(const RecordedRequest&)> override_fn;
  {
    std::lock_guard lock(m_);
    ++userinfos_;
    override_fn = userinfo_override_;
  }
  if (override_fn)
    if (auto rep = override_fn(r)) return *rep;
  const auto auth = r.header("authorization").value_or("");
  if (!text::starts_with(auth, "Bearer ")) return Reply::json(401, R"({"error":"invalid_request"})");
  std::lock_guard lock(m_);
  // Skips the seven characters of "Bearer ". Only presence in the map counts: expires_in is merely
  // reported to the client, and no token lapses here with time.
  auto it = access_tokens_.find(auth.substr(7));
  if (it == access_tokens_.end()) return Reply::json(401, R"({"error":"invalid_token"})");
  return Reply::json(200, json::dump(it->second.first.claims()));
}

// The end-session endpoint is meant for the browser: without an ID token hint it shows a
// confirmation page, and a refresh token posted to it stays valid.
Reply FakeIdentityProvider::on_logout(const RecordedRequest&) {
  std::lock_guard lock(m_);
  ++logouts_;
  Reply rep = Reply::text(200, "<html><body><form>Do you want to log out?</form></body></html>");
  // Assigning the whole list leaves exactly one Content-Type, whatever Reply::text put there.
  rep.headers = {{"Content-Type", "text/html;charset=utf-8"}};
  return rep;
}

// RFC 7009: a public client names itself; an unknown or already revoked token is answered 200 too.
Reply FakeIdentityProvider::on_revoke(const RecordedRequest& r) {
  const auto form = parse_form(r.body);
  std::lock_guard lock(m_);
  ++revokes_;
  if (form_value(form, "client_id") != kClientId) return Reply::json(401, R"({"error":"invalid_client"})");
  const auto token = form_value(form, "token");
  if (token.empty()) return Reply::json(400, R"({"error":"invalid_request"})");
  // Revoking a refresh token also ends the access tokens issued with it. Any other text is tried
  // as an access token, whose refresh token then stays active.
  if (refresh_tokens_.erase(token) > 0) {
    for (auto it = access_tokens_.begin(); it != access_tokens_.end();) {
      if (it->second.second == token) it = access_tokens_.erase(it);
      else ++it;
    }
  } else {
    access_tokens_.erase(token);
  }
  return Reply::text(200, "");
}

// The setters apply to requests handled afterwards; tokens already issued keep their contents.
void FakeIdentityProvider::set_expires_in(std::optional<std::uint64_t> s) { std::lock_guard l(m_); expires_in_ = s; }
void FakeIdentityProvider::set_issue_id_token(bool on) { std::lock_guard l(m_); issue_id_token_ = on; }
void FakeIdentityProvider::set_issue_refresh_token(bool on) { std::lock_guard l(m_); issue_refresh_token_ = on; }
void FakeIdentityProvider::set_id_token_claims_hook(std::function<void(OJson&)> h) { std::lock_guard l(m_); claims_hook_ = std::move(h); }
void FakeIdentityProvider::set_clock(std::function<std::uint64_t()> c) { std::lock_guard l(m_); clock_ = std::move(c); }
void FakeIdentityProvider::set_token_override(std::function<std::optional<Reply>(const RecordedRequest&)> fn) {
  std::lock_guard l(m_);
  token_override_ = std::move(fn);
}
void FakeIdentityProvider::set_userinfo_override(std::function<std::optional<Reply>(const RecordedRequest&)> fn) {
  std::lock_guard l(m_);
  userinfo_override_ = std::move(fn);
}
void FakeIdentityProvider::set_token_delay(std::chrono::milliseconds d) { std::lock_guard l(m_); token_delay_ = d; }
int FakeIdentityProvider::refresh_count() const { std::lock_guard l(m_); return refreshes_; }
int FakeIdentityProvider::userinfo_count() const { std::lock_guard l(m_); return userinfos_; }
int FakeIdentityProvider::logout_count() const { std::lock_guard l(m_); return logouts_; }
int FakeIdentityProvider::revoke_count() const { std::lock_guard l(m_); return revokes_; }
// Replaces the number of drops still pending instead of adding to it.
void FakeIdentityProvider::drop_token_replies_after_answering(int n) { std::lock_guard l(m_); drop_token_replies_ = n; }
// False once the token has been rotated or revoked, and for one that was never issued.
bool FakeIdentityProvider::refresh_token_active(const std::string& t) const {
  std::lock_guard l(m_);
  return refresh_tokens_.count(t) > 0;
}
bool FakeIdentityProvider::access_token_active(const std::string& t) const {
  std::lock_guard l(m_);
  return access_tokens_.count(t) > 0;
}

}  // namespace tulor::fakes

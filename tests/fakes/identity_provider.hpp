#pragma once
// A loopback stand-in for the identity provider's OpenID Connect realm: the token endpoint (refresh
// grant with rotation), user info, token revocation (RFC 7009) and the browser's end-session page
// (which, as on a standard provider, revokes nothing), on an HttpServer under the realm's path. Tokens are
// random opaque texts; ID tokens are unsigned JWTs ("alg": "none") carrying the user's claims.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "fakes/http_server.hpp"

namespace tulor::fakes {

struct FakeUser {
  std::string sub;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<bool> email_verified;
  std::optional<std::string> preferred_username;
  std::optional<std::string> picture;

  OJson claims() const;
};

class FakeIdentityProvider {
 public:
  /// realm_url: the issuer, e.g. server.base_url() + "/realms/tulor"; routes are added under its path.
  FakeIdentityProvider(HttpServer& server, std::string realm_url);

  std::string realm_url() const { return realm_url_; }
  std::string oidc_base() const { return realm_url_ + "/protocol/openid-connect"; }
  static constexpr const char* kClientId = "tulor-assistant-desktop";

  /// Starts a session for `user` and returns the token endpoint's JSON reply for it.
  OJson issue(const FakeUser& user);
  /// An unsigned JWT with these claims.
  static std::string make_jwt(const OJson& claims);
  /// The ID token claims this provider writes for `user` (iss, aud, azp, exp, iat and the profile).
  OJson id_token_claims(const FakeUser& user) const;

  // ---- scripting ------------------------------------------------------------------------------------
  /// expires_in of issued tokens (nullopt: the member is left out).
  void set_expires_in(std::optional<std::uint64_t> seconds);
  /// Whether replies carry an id_token / a refresh_token.
  void set_issue_id_token(bool on);
  void set_issue_refresh_token(bool on);
  /// Changes the claims of issued ID tokens (after the defaults are filled in).
  void set_id_token_claims_hook(std::function<void(OJson&)> hook);
  /// Clock for "exp" and "iat" (default: the system clock).
  void set_clock(std::function<std::uint64_t()> clock);
  /// When set and returning a reply, it answers the token endpoint instead of the provider.
  void set_token_override(std::function<std::optional<Reply>(const RecordedRequest&)> fn);
  void set_userinfo_override(std::function<std::optional<Reply>(const RecordedRequest&)> fn);
  /// Delay before the token endpoint answers.
  void set_token_delay(std::chrono::milliseconds d);
  /// The next `n` token requests are carried out (a refresh token is rotated) but the connection is
  /// dropped instead of the reply: the client never learns the outcome.
  void drop_token_replies_after_answering(int n);

  // ---- checks ---------------------------------------------------------------------------------------
  int refresh_count() const;
  int userinfo_count() const;
  int logout_count() const;
  int revoke_count() const;
  bool refresh_token_active(const std::string& token) const;
  bool access_token_active(const std::string& token) const;

 private:
  std::uint64_t now() const;
  Reply on_token(const RecordedRequest& r);
  Reply on_userinfo(const RecordedRequest& r);
  Reply on_logout(const RecordedRequest& r);
  Reply on_revoke(const RecordedRequest& r);
  OJson issue_locked(const FakeUser& user);

  std::string realm_url_;
  mutable std::mutex m_;
  std::map<std::string, FakeUser> refresh_tokens_;
  std::map<std::string, std::pair<FakeUser, std::string>> access_tokens_;  // -> user, refresh token
  std::optional<std::uint64_t> expires_in_ = 300;
  bool issue_id_token_ = true;
  bool issue_refresh_token_ = true;
  std::function<void(OJson&)> claims_hook_;
  std::function<std::uint64_t()> clock_;
  std::function<std::optional<Reply>(const RecordedRequest&)> token_override_;
  std::function<std::optional<Reply>(const RecordedRequest&)> userinfo_override_;
  std::chrono::milliseconds token_delay_{0};
  int drop_token_replies_ = 0;
  int refreshes_ = 0, userinfos_ = 0, logouts_ = 0, revokes_ = 0;
};

/// Form fields of an application/x-www-form-urlencoded body, in order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body);
std::string form_value(const std::vector<std::pair<std::string, std::string>>& form, std::string_view name);
/// Random lower-case hex of `bytes` random bytes.
std::string random_hex(std::size_t bytes);

}  // namespace tulor::fakes

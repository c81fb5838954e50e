#pragma once
// A loopback stand-in for the web platform's sign-in: the sign-in page (a form "sign in as <name>"
// for people, or an immediate approval for tests), the redirect back to the desktop's loopback
// address with code and state, and the code exchange, which checks the PKCE verifier against the
// challenge and the redirect address before the identity provider issues tokens.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/http_server.hpp"
#include "fakes/identity_provider.hpp"

namespace tulor::fakes {

class FakeWebPlatform {
 public:
  FakeWebPlatform(HttpServer& server, FakeIdentityProvider& idp);

  /// Set: "/login" approves at once as this user (a test's stand-in browser follows the redirect).
  /// Unset: "/login" shows the form.
  void set_auto_approve(std::optional<FakeUser> user);
  /// Replaces the query of the redirect to the desktop (given the state and the issued code).
  void set_redirect_query(std::function<std::string(const std::string& state, const std::string& code)> fn);
  /// When set and returning a reply, it answers the exchange instead of the platform.
  void set_exchange_override(std::function<std::optional<Reply>(const RecordedRequest&)> fn);

  int exchange_count() const;
  /// The last sign-in page request's query parameters.
  std::optional<RecordedRequest> last_login_request() const;

 private:
  struct PendingCode {
    FakeUser user;
    std::string challenge;
    std::string redirect_uri;
  };
  Reply on_login(const RecordedRequest& r);
  Reply on_approve(const RecordedRequest& r);
  Reply on_exchange(const RecordedRequest& r);
  Reply approve(const FakeUser& user, const RecordedRequest& r);

  FakeIdentityProvider& idp_;
  mutable std::mutex m_;
  std::optional<FakeUser> auto_user_;
  std::function<std::string(const std::string&, const std::string&)> redirect_query_;
  std::function<std::optional<Reply>(const RecordedRequest&)> exchange_override_;
  std::map<std::string, PendingCode> codes_;
  std::optional<RecordedRequest> last_login_;
  int exchanges_ = 0;
};

}  // namespace tulor::fakes

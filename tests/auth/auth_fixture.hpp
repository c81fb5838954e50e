#pragma once
// Shared set-up of the sign-in tests: an Auth of the test's own over an in-memory keychain, a
// loopback server with the identity provider and web platform fakes and an injected wall clock, and
// a stand-in browser behind the opener.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/log.hpp"
#include "fakes/log_recorder.hpp"
#include "core/runtime.hpp"
#include "fakes/http_server.hpp"
#include "fakes/identity_provider.hpp"
#include "fakes/runtime.hpp"
#include "fakes/stand_in_browser.hpp"
#include "fakes/web_platform.hpp"
#include "auth/oauth_login.hpp"
#include "auth/session_store.hpp"
#include "auth/tokens.hpp"
#include "app/app_hooks.hpp"
#include "fakes/memory_keychain.hpp"

namespace tulor::testing_auth {

/// Runs a task on the tests' runtime and waits for it (generous bound for loaded machines).
template <class T>
T run(awaitable<T> task) {
  auto h = testkit::spawn(std::move(task));
  auto out = h.join_blocking(std::chrono::seconds(90));
  if (!out) throw std::runtime_error("task did not finish in time");
  if (auto* e = std::get_if<std::exception_ptr>(&*out)) std::rethrow_exception(*e);
  return std::move(std::get<0>(*out));
}

/// Polls `cond` until it holds (or a generous bound passes).
template <class F>
bool eventually(F cond, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class AuthFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kStart = 1'900'000'000;

  void SetUp() override {
    keychain = std::make_shared<keychain::MemoryKeychain>();
    now.store(kStart);
    server = std::make_unique<fakes::HttpServer>();
    idp = std::make_unique<fakes::FakeIdentityProvider>(*server, server->base_url() + "/realms/test");
    idp->set_clock([this] { return now.load(); });
    platform = std::make_unique<fakes::FakeWebPlatform>(*server, *idp);
    restart();
    browser = std::make_shared<fakes::StandInBrowser>();
    hooks.open_url = [b = browser](const std::string& url) { return b->open(url); };
    hooks.minimize_window = [this](const std::string& label) {
      std::lock_guard l(window_mutex);
      window_calls.push_back("minimize " + label);
    };
    hooks.restore_window = [this](const std::string& label) {
      std::lock_guard l(window_mutex);
      window_calls.push_back("restore " + label);
    };
    logs.start();
  }

  void TearDown() override {
    browser->join();
    // Let background work of this test (keychain snapshots, warm-ups) settle before the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server->stop();
  }

  /// As after a restart of the application: a new Auth over the same keychain, fakes and clock,
  /// with nothing in memory.
  void restart() {
    auth::AuthConfig config;
    config.endpoints = auth::Endpoints{idp->realm_url(), server->base_url()};
    config.clock = [this] { return now.load(); };
    config.http = http;
    config.keychain = keychain;
    auth_ = std::make_shared<auth::Auth>(std::move(config));
  }
  auth::SessionStore& store() { return auth_->store(); }

  /// A session as the identity provider would issue it, stored like a sign-in.
  auth::TokenBundle sign_in_directly(const fakes::FakeUser& user) {
    const auto reply = idp->issue(user);
    auto parsed = auth_->parse_token_response(json::dump(reply));
    EXPECT_TRUE(parsed);
    auth::TokenBundle b{parsed->access_token, parsed->refresh_token, parsed->expires_at, parsed->id_token,
                        parsed->lifetime};
    EXPECT_TRUE(store().store_signed_in_session(b));
    return b;
  }

  /// Leaves an idle connection to the fakes in the shared client's pool.
  void pool_a_connection() {
    http::Request req;
    req.url = server->base_url() + "/pool-warm-up";
    ASSERT_TRUE(auth_->http_client().perform(req));
  }

  /// ID tokens that name only the subject, as a provider may issue them next to an access token.
  void id_tokens_without_profile() {
    idp->set_id_token_claims_hook([](OJson& c) {
      for (const char* k : {"name", "email", "email_verified", "preferred_username", "picture"}) c.erase(k);
    });
  }

  std::vector<std::string> windows() {
    std::lock_guard l(window_mutex);
    return window_calls;
  }

  static fakes::FakeUser alice() {
    fakes::FakeUser u;
    u.sub = "sub-alice";
    u.name = "Алиса Тестова";
    u.email = "alice@example.test";
    u.email_verified = true;
    u.preferred_username = "alice";
    return u;
  }
  static fakes::FakeUser bob() {
    fakes::FakeUser u;
    u.sub = "sub-bob";
    u.name = "Bob";
    return u;
  }

  std::atomic<std::uint64_t> now{kStart};
  std::shared_ptr<keychain::MemoryKeychain> keychain;
  std::shared_ptr<http::Client> http = auth::make_http_client();
  std::shared_ptr<auth::Auth> auth_;
  app::Hooks hooks;  // the opener and the window calls the sign-in makes
  std::unique_ptr<fakes::HttpServer> server;
  std::unique_ptr<fakes::FakeIdentityProvider> idp;
  std::unique_ptr<fakes::FakeWebPlatform> platform;
  std::shared_ptr<fakes::StandInBrowser> browser;
  std::mutex window_mutex;
  std::vector<std::string> window_calls;
  testkit::LogRecorder logs{"trace", /*start_now=*/false};
};

}  // namespace tulor::testing_auth

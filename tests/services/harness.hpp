/*
 * Runs application commands from tests and hands back their outcome as plain data. PendingCall
 * finds a command in a table, decodes its arguments, applies the window check and then either runs
 * it at once or spawns it; join turns the result or the exception into a CallResult, and call does
 * both in one step. ServicesTest supplies the table, a loopback server and a token that a test can
 * change between calls. Addresses and secrets travel through environment variables, which are
 * shared by the whole process, so SetUp sets or clears them before each test.
 */
#pragma once
// Calls commands the way the dispatcher does (decoded arguments, calling window, shared state) and
// points the services at a loopback back end with a signed-in token.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/app_services.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "fakes/backend_fake.hpp"
#include "fakes/http_server.hpp"
#include "backend/proxy_support.hpp"
#include "app/app_state.hpp"
#include "cmd/commands.hpp"
#include "fakes/runtime.hpp"

namespace tulor::testing {

// Holds a value or an error after a finished command, and neither when the wait timed out, in
// which case finished is false. A command that returns nothing still has a value, namely JSON
// null.
struct CallResult {
  std::optional<OJson> value;
  std::optional<std::string> error;
  bool finished = true;
};

// Keeps each message as its dumped text, in the order sent. The mutex lets a command send from a
// runtime thread while the test reads.
class RecordingChannel : public cmd::Channel {
 public:
  void send(const OJson& message) override {
    {
      std::lock_guard lock(m_);
      messages_.push_back(json::dump(message));
    }
    cv_.notify_all();
  }
  // Returns a copy, so the caller can go through it while further messages arrive.
  std::vector<std::string> messages() const {
    std::lock_guard lock(m_);
    return messages_;
  }
  // The condition is also checked before waiting, so messages that came earlier count. Returns
  // false if fewer than n are there when the time is up.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> messages_;
};

/// Starts a command; `join` waits for its outcome.
class PendingCall {
 public:
  PendingCall(const std::string& name, const Json& payload, std::string window, app::AppStatePtr state,
              std::shared_ptr<cmd::Channel> channel, const cmd::CommandTable* table = nullptr) {
    const cmd::Command* c = table ? table->find(name) : find_command(name);
    // An unknown name is a mistake in the test, so it throws instead of becoming an error text.
    // Exceptions from decode_args leave the constructor in the same way.
    if (!c) throw std::runtime_error("no command " + name);
    cmd::Args args = cmd::decode_args(*c, payload, channel);
    if (auto refusal = cmd::window_refusal(*c, window)) {
      immediate_ = CallResult{};
      immediate_->error = *refusal;
      return;
    }
    cmd::CallContext ctx{std::move(window), std::move(state), "test-session"};
    // A synchronous command has finished by the time the constructor returns. Only CommandError
    // becomes an error text here; other exceptions reach the test.
    if (auto* sync = std::get_if<cmd::SyncBody>(&c->body)) {
      immediate_ = CallResult{};
      try {
        immediate_->value = (*sync)(ctx, args);
      } catch (const cmd::CommandError& e) {
        immediate_->error = e.what();
      }
      return;
    }
    auto body = std::get<cmd::AsyncBody>(c->body);
    handle_ = testkit::spawn(body(std::move(ctx), std::move(args)));
  }

  CallResult join(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // Refused and synchronous calls have their outcome already, so the timeout does not matter for
    // them.
    if (immediate_) return *immediate_;
    CallResult r;
    auto outcome = handle_.join_blocking(timeout);
    if (!outcome) {
      r.finished = false;
      return r;
    }
    if (auto* e = std::get_if<std::exception_ptr>(&*outcome)) {
      try {
        std::rethrow_exception(*e);
      } catch (const cmd::CommandError& ce) {
        r.error = ce.what();
      } catch (const std::exception& ex) {
        // The prefix keeps an exception of another type from passing for a command's own error
        // text.
        r.error = std::string("unexpected failure: ") + ex.what();
      }
    } else {
      r.value = std::get<0>(*outcome);
    }
    return r;
  }

 private:
  std::optional<CallResult> immediate_;
  rt::JoinHandle<OJson> handle_;
};

/// `table`: the test's own application table (built from Services of its own); null: the default one.
inline CallResult call(const std::string& name, const Json& payload, const std::string& window = "home",
                       app::AppStatePtr state = app::AppState::create(), std::shared_ptr<cmd::Channel> channel = nullptr,
                       const cmd::CommandTable* table = nullptr) {
  return PendingCall(name, payload, window, std::move(state), std::move(channel), table).join();
}

/// A fixture with the stand-in back end on loopback, a signed-in user ("tok-1") and the application's
/// command table built from the fixture's Services, whose bearer tokens the test sets.
class ServicesTest : public ::testing::Test {
 protected:
  // The token source is set before complete_services, and the table is built last from the
  // completed services. A test that changes services afterwards has to build the table again.
  void SetUp() override {
    services.tokens = [tokens = tokens_] { return tokens->next(); };
    store = std::make_shared<fakes::BackendStore>();
    store->answer_piece_delay = std::chrono::milliseconds(0);
    fakes::register_backend_services(server, store);
    // The trailing slashes stay on both addresses, while the tests expect request targets without
    // doubled slashes.
    setenv("TULOR_ASSISTANT_BACKEND_URL", (server.base_url() + "/").c_str(), 1);
    setenv("TULOR_KESTA_API_BASE", (server.base_url() + "//").c_str(), 1);
    unsetenv("TULOR_ASSISTANT_APP_SECRET");
    unsetenv("VELMORA_APP_SECRET");
    unsetenv("VELMORA_BACKEND_URL");
    sign_in("tok-1");
    services = complete_services(services);
    table = application_table(services);
  }

  void sign_in(std::string token) { tokens_->set(std::move(token)); }
  // A rejected token carries its own text to the caller, whereas the text of a transient failure
  // is expected to be replaced by a general one.
  void sign_out() { tokens_->set(unexpected(auth::TokenError{auth::TokenError::Kind::Rejected, "not authenticated"})); }
  void token_transient() {
    tokens_->set(unexpected(auth::TokenError{auth::TokenError::Kind::Transient, "refresh failed: 503"}));
  }

  /// Calls a command of the fixture's table.
  CallResult call(const std::string& name, const Json& payload, const std::string& window = "home",
                  app::AppStatePtr state = app::AppState::create(), std::shared_ptr<cmd::Channel> channel = nullptr) {
    return testing::call(name, payload, window, std::move(state), std::move(channel), &table);
  }

  /// Headers the code under test added (transport headers the HTTP library writes are left out).
  static std::vector<std::pair<std::string, std::string>> own_headers(const fakes::RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : r.headers) {
      // The names are compared in lower case, so the server has to record them that way.
      // Content-type is not skipped, because the code under test decides on it.
      if (h.first == "host" || h.first == "accept" || h.first == "accept-encoding" || h.first == "content-length" ||
          h.first == "user-agent")
        continue;
      out.push_back(h);
    }
    return out;
  }

  std::shared_ptr<fakes::BackendStore> store;
  fakes::HttpServer server;
  app::Services services;
  cmd::CommandTable table;

 private:
  // What the token source answers next.
  struct Tokens {
    std::mutex m;
    backend::TokenResult value = std::string();
    void set(backend::TokenResult v) {
      std::lock_guard lock(m);
      value = std::move(v);
    }
    awaitable<backend::TokenResult> next() {
      // The value is copied under the lock, which is released before co_return. Each request asks
      // anew, so sign_in and sign_out act on a table already built.
      backend::TokenResult v = [&] {
        std::lock_guard lock(m);
        return value;
      }();
      co_return v;
    }
  };
  // Shared with the lambda in services.tokens, so the value lives as long as any copy of that
  // lambda.
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
};

using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace tulor::testing

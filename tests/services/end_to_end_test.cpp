// The whole path a person takes with the local stand-in back end: a signed-in session (real token
// source and keychain layer), health, a meeting created and finished through the commands, and an
// answer streamed in between. The server is put together the way dev_backend does it.
#include <gmock/gmock.h>

#include "fakes/identity_provider.hpp"
#include "harness.hpp"
#include "auth/session_store.hpp"
#include "events/events.hpp"
#include "fakes/memory_keychain.hpp"

namespace tulor::testing {
namespace {

// The steps build on each other and cannot be reordered: the session stored first authorises the
// later calls, and the id of the created meeting is used for the transcript, the answer, the
// finish and the final card.
TEST(EndToEnd, SignedInMeetingWithAnAnswer) {
  fakes::HttpServer server;
  fakes::FakeIdentityProvider idp(server, server.base_url() + "/realms/tulor");
  // The application's own token source over an in-memory keychain.
  app::Services services;
  auth::AuthConfig config;
  config.endpoints = auth::Endpoints{idp.realm_url(), server.base_url()};
  config.keychain = std::make_shared<keychain::MemoryKeychain>();
  services.auth = std::make_shared<auth::Auth>(std::move(config));
  // The table is built from services, so the token source has to be in place before this line.
  const cmd::CommandTable table = application_table(services);
  // Default arguments are evaluated at each call, so a call that names no state gets a fresh
  // AppState. Steps that depend on the current meeting must pass the shared one.
  auto call = [&table](const std::string& name, const Json& payload, const std::string& window = "home",
                       app::AppStatePtr state = app::AppState::create(), std::shared_ptr<cmd::Channel> channel = nullptr) {
    return testing::call(name, payload, window, std::move(state), std::move(channel), &table);
  };
  auto store = std::make_shared<fakes::BackendStore>();
  store->answer_piece_delay = std::chrono::milliseconds(1);
  // The back end asks the identity provider about each token, so a request passes only with a
  // token the provider counts as active.
  store->accept_token = [&idp](const std::string& t) { return idp.access_token_active(t); };
  fakes::register_backend_services(server, store);
  setenv("TULOR_ASSISTANT_BACKEND_URL", server.base_url().c_str(), 1);
  setenv("TULOR_KESTA_API_BASE", server.base_url().c_str(), 1);

  // The emitter's callback refers to these two by reference. They are declared before the state
  // that later holds the emitter, and so are destroyed after it.
  std::mutex m;
  std::vector<std::string> emitted;
  const events::Emitter to_pages([&](const std::optional<std::string>&, const std::string& name, const std::string& payload) {
    std::lock_guard lock(m);
    emitted.push_back(name + " " + payload);
  });

  // Nobody signed in yet.
  EXPECT_EQ(call("meetings_api_request", {{"method", "POST"}, {"path", "/api/meetings"}}).error, "not authenticated");

  fakes::FakeUser user;
  user.sub = "sub-1";
  user.name = "Анна";
  user.email = "anna@example.test";
  // The issued reply goes through the application's own parser before it is stored, so a change in
  // the reply format shows up here and not as a later refusal.
  auto parsed = services.auth->parse_token_response(json::dump(idp.issue(user)));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(services.auth->store().store_signed_in_session({parsed->access_token, parsed->refresh_token, parsed->expires_at, parsed->id_token}));

  auto health = call("test_backend", Json::object(), "home");
  ASSERT_TRUE(health.value);
  EXPECT_EQ((*health.value)["ok"], true);

  auto created = call("meetings_api_request", {{"method", "POST"}, {"path", "/api/meetings"}}, "home");
  ASSERT_TRUE(created.value) << created.error.value_or("");
  const std::string id = (*created.value)["id"];
  auto state = app::AppState::create(to_pages);
  state->lock()->current_meeting_id = id;  // what opening the overlay records
  // This sentence is the only transcript text of the meeting, and the finished card is expected to
  // carry it as its title.
  ASSERT_TRUE(store->add_transcript(id, "K", "Давайте обсудим сроки проекта", 1000));

  auto ch = std::make_shared<RecordingChannel>();
  auto answer = call("coach_stream", {{"button", "help"}, {"transcript", "Собеседник: давайте обсудим сроки"}, {"userMode", ""}},
                     "main", state, ch);
  ASSERT_TRUE(answer.value) << answer.error.value_or("");
  auto msgs = ch->messages();
  // With "done" as the last message, a minimum of two means that at least one message came before
  // it.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.back(), R"({"kind":"done"})");

  auto turns = call("meetings_api_request", {{"method", "GET"}, {"path", "/api/meetings/" + id + "/turns"}}, "main");
  ASSERT_TRUE(turns.value) << turns.error.value_or("");
  // The single streamed answer must have left exactly one turn in the meeting.
  EXPECT_EQ(turns.value->size(), 1u);

  auto finished = call("finish_current_meeting", {{"durationSec", 60u}}, "main", state);
  ASSERT_TRUE(finished.value) << finished.error.value_or("");
  EXPECT_EQ(state->lock()->current_meeting_id, std::nullopt);
  {
    // The inner block releases the lock before the next commands run, since an emit during them
    // would need the same mutex.
    std::lock_guard lock(m);
    // The payload is JSON, so the id appears as a quoted string. Comparing the whole list also
    // rules out a second event.
    EXPECT_EQ(emitted, std::vector<std::string>{"open-meeting \"" + id + "\""});
  }
  auto card = call("meetings_api_request", {{"method", "GET"}, {"path", "/api/meetings/" + id}}, "home");
  ASSERT_TRUE(card.value);
  EXPECT_EQ((*card.value)["duration_sec"], 60);
  EXPECT_EQ((*card.value)["title"], "Давайте обсудим сроки проекта");
  auto list = call("meetings_api_request", {{"method", "GET"}, {"path", "/api/meetings?limit=50&offset=0"}}, "home");
  ASSERT_TRUE(list.value);
  EXPECT_EQ(list.value->size(), 1u);
}

}  // namespace
}  // namespace tulor::testing

// Streamed AI answers: the request, the event-stream reading, failures and cancellation.
#include <gmock/gmock.h>

#include "coach/coach.hpp"
#include "core/utf8_stream.hpp"
#include "harness.hpp"

namespace tulor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class CoachTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // Without a current meeting coach_stream refuses before it contacts the server, so the tests
    // start with one.
    state->meeting.lock()->current_meeting_id = "m-1";
  }

  // Serves `stream` on /api/coach cut into pieces of `step` bytes.
  void serve_stream(const std::string& stream, std::size_t step, bool hold_open = false) {
    // Captures by value, because the handler runs after this function has returned.
    server.route("POST", "/api/coach", [=](const fakes::RecordedRequest&) {
      fakes::Reply r;
      r.headers.emplace_back("Content-Type", "text/event-stream");
      // Cuts by bytes, not characters or lines: with step 4, "data: a\n\n" arrives as "data", ":
      // a\n" and "\n". The pause between pieces makes it likely that they are read separately.
      for (std::size_t i = 0; i < stream.size(); i += step) r.pieces.push_back({std::chrono::milliseconds(2), stream.substr(i, step)});
      r.hold_open = hold_open;
      return r;
    });
  }

  PendingCall start(const Json& extra, std::shared_ptr<RecordingChannel> ch) {
    Json payload{{"button", "help"}, {"transcript", "Собеседник: привет"}, {"userMode", "кратко"}};
    // Members of extra replace the defaults of the same name, so a test states just what differs.
    for (auto& [k, v] : extra.items()) payload[k] = v;
    // Returns while the command is still running, which the cancellation tests need; ask waits for
    // the end.
    return PendingCall("coach_stream", payload, "main", state, ch, &table);
  }
  CallResult ask(const Json& extra, std::shared_ptr<RecordingChannel> ch) { return start(extra, ch).join(); }

  app::AppStatePtr state = app::AppState::create();
};

const std::string kDone = R"({"kind":"done"})";
// Messages are compared as text, so this has to produce the same compact JSON as the command
// sends.
std::string chunk(const std::string& t) { return json::dump(OJson{{"kind", "chunk"}, {"text", t}}); }
std::string error_ev(const std::string& t) { return json::dump(OJson{{"kind", "error"}, {"message", t}}); }

TEST(SseBlock, LinesToEventAndData) {
  struct Case {
    std::string block, event, data;
  };
  // One space after the colon is dropped from data, further ones stay. The event name is trimmed
  // and the last one wins. An empty first data line adds no newline, so the second row gives "x".
  // A carriage return is trimmed from the event name but kept in data.
  const std::vector<Case> cases = {
      {"data: a\ndata: b", "message", "a\nb"},
      {"data:\ndata: x", "message", "x"},
      {"data:   x", "message", "  x"},
      {"data:x", "message", "x"},
      {"event: one\nevent:  two \ndata: d", "two", "d"},
      {"event: done\r\ndata: v\r", "done", "v\r"},
      {": comment\nid: 7\nretry: 10\ndatum: no", "message", ""},
  };
  for (const auto& c : cases) {
    auto b = coach::parse_sse_block(c.block);
    EXPECT_EQ(b.event, c.event) << c.block;
    EXPECT_EQ(b.data, c.data) << c.block;
  }
}

TEST(Utf8Stream, CompletesSplitCharactersAndReplacesBadOnes) {
  text::Utf8StreamDecoder d;
  EXPECT_EQ(d.feed("\xd0"), "");
  // 0x96 completes the letter begun in the call before, while the first two bytes of the euro sign
  // are held back for the next one.
  EXPECT_EQ(d.feed("\x96\xe2\x82"), "Ж");
  EXPECT_EQ(d.feed("\xac!"), "€!");
  // 0xff can start no character and is replaced alone. The cut-off e2 82 becomes a single
  // replacement, and the b that broke it off is kept.
  EXPECT_EQ(d.feed("\xff" "a\xe2\x82" "b"), "\xef\xbf\xbd" "a\xef\xbf\xbd" "b");
  EXPECT_EQ(d.feed("\xf0\x9f"), "");
  // At the end of the stream an incomplete character turns into one replacement instead of
  // vanishing; the decoder can then be fed again.
  EXPECT_EQ(d.finish(), "\xef\xbf\xbd");
  // UTF-8 forbids a0 after ed, so the three bytes are bad one by one and give three replacements.
  EXPECT_EQ(d.feed("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate half
}

TEST_F(CoachTest, RequestBodyAndHeaders) {
  serve_stream("event: done\n\n", 64);
  auto ch = std::make_shared<RecordingChannel>();
  auto r = ask(Json::object(), ch);
  ASSERT_TRUE(r.value) << r.error.value_or("");
  auto reqs = server.requests_to("/api/coach");
  ASSERT_EQ(reqs.size(), 1u);
  // Members left out by the caller are still sent, as null, false or an empty list. The body is
  // compared as text, so the sorted key order counts too.
  EXPECT_EQ(reqs[0].body,
            R"({"button":"help","chat_history":[],"freeform_text":null,"image_b64":null,"meeting_id":"m-1",)"
            R"("profile_id":null,"smart":false,"transcript":"Собеседник: привет","user_mode":"кратко"})");
  EXPECT_EQ(own_headers(reqs[0]), (Headers{{"content-type", "application/json"}, {"authorization", "Bearer tok-1"}}));

  setenv("TULOR_ASSISTANT_APP_SECRET", "s3", 1);
  // Forgets the first request, so that index 0 below is the one sent with the secret set.
  server.clear_requests();
  Json full{{"freeformText", "Что дальше?"},
            {"chatHistory", Json::array({Json{{"role", "user"}}, 5})},
            {"smart", true},
            {"imageB64", "/9j/"},
            {"profileId", "Prof_1-x"}};
  ASSERT_TRUE(ask(full, ch).value);
  reqs = server.requests_to("/api/coach");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"button":"help","chat_history":[{"role":"user"},5],"freeform_text":"Что дальше?","image_b64":"/9j/",)"
            R"("meeting_id":"m-1","profile_id":"Prof_1-x","smart":true,"transcript":"Собеседник: привет","user_mode":"кратко"})");
  EXPECT_EQ(own_headers(reqs[0]), (Headers{{"content-type", "application/json"},
                                           {"x-app-secret", "s3"},
                                           {"authorization", "Bearer tok-1"}}));
  // The environment belongs to the whole process; left set, the extra header would appear in later
  // tests.
  unsetenv("TULOR_ASSISTANT_APP_SECRET");
}

TEST_F(CoachTest, RefusedProfileIdsAreSentAsNull) {
  serve_stream("event: done\n\n", 64);
  auto ch = std::make_shared<RecordingChannel>();
  // Slash, space, dot, non-Latin letters and the empty id are refused, while "Prof_1-x" passes in
  // the test above. A refused id does not fail the request.
  for (const std::string id : {"", "a/b", "a b", "Жук", "a.b"}) {
    server.clear_requests();
    ASSERT_TRUE(ask({{"profileId", id}}, ch).value);
    EXPECT_EQ(json::parse(server.requests_to("/api/coach").at(0).body)["profile_id"], nullptr) << id;
  }
}

TEST_F(CoachTest, PiecesSplitAcrossCharactersAndBlocksComeOutWhole) {
  // Blocks end at "\n\n" alone. "\r\n\r\n" is no end, so x and y form one block with the text
  // "x\r\ny". The ping has no data and gives no message, the named note event counts as a normal
  // chunk, and nothing after done is delivered.
  const std::string stream =
      "data: Привет, мир\n\n"
      "data: a\ndata: b\n\n"
      ": keep-alive\nevent: ping\n\n"
      "event: note\ndata:  two\n\n"
      "data:x\r\n\r\ndata: y\n\n"
      "event: done\r\ndata: ignored\n\n"
      "data: after done\n\n";
  // Step 1 splits each Cyrillic letter, which takes two bytes, and each block end; 3 and 7 move
  // the cuts elsewhere. The messages must be the same for all three.
  for (std::size_t step : {1u, 3u, 7u}) {
    SCOPED_TRACE(step);
    serve_stream(stream, step);
    auto ch = std::make_shared<RecordingChannel>();
    auto r = ask(Json::object(), ch);
    ASSERT_TRUE(r.value) << r.error.value_or("");
    EXPECT_TRUE(r.value->is_null());
    EXPECT_THAT(ch->messages(),
                ElementsAre(chunk("Привет, мир"), chunk("a\nb"), chunk(" two"), chunk("x\r\ny"), kDone));
  }
}

TEST_F(CoachTest, BodyEndingWithoutDoneStillEndsWithDone) {
  serve_stream("data: a\n\ndata: unfinished", 4);
  auto ch = std::make_shared<RecordingChannel>();
  auto r = ask(Json::object(), ch);
  ASSERT_TRUE(r.value);
  // The last block has no blank line after it, so its text is dropped, but the listener still
  // learns that the answer is over.
  EXPECT_THAT(ch->messages(), ElementsAre(chunk("a"), kDone));
}

TEST_F(CoachTest, ErrorEventFailsWithItsData) {
  serve_stream("data: a\n\nevent: error\ndata: Модель недоступна\n\ndata: late\n\n", 5);
  auto ch = std::make_shared<RecordingChannel>();
  EXPECT_EQ(ask(Json::object(), ch).error, "Модель недоступна");
  // The text goes both to the channel and into the command's error. The late block shows that
  // reading stops at the error event.
  EXPECT_THAT(ch->messages(), ElementsAre(chunk("a"), error_ev("Модель недоступна")));

  serve_stream("event: error\n\n", 64);
  auto ch2 = std::make_shared<RecordingChannel>();
  // An error event without data is still a failure: the error is present and empty, which differs
  // from having none.
  EXPECT_EQ(ask(Json::object(), ch2).error, "");
  EXPECT_THAT(ch2->messages(), ElementsAre(error_ev("")));
}

TEST_F(CoachTest, ErrorStatusesMapToTexts) {
  const std::vector<std::pair<int, std::string>> cases = {
      {400, "Не получилось обработать запрос. Попробуйте ещё раз."},
      {422, "Не получилось обработать запрос. Попробуйте ещё раз."},
      {401, "Похоже, истёк вход — переавторизуйтесь и попробуйте снова."},
      {403, "Похоже, истёк вход — переавторизуйтесь и попробуйте снова."},
      {429, "Слишком много запросов подряд — подождите пару секунд и повторите."},
      {500, "Сервер временно недоступен. Попробуйте через минуту."},
      {599, "Сервер временно недоступен. Попробуйте через минуту."},
      {418, "Ошибка бэкенда (418). Попробуйте ещё раз."},
      {302, "Ошибка бэкенда (302). Попробуйте ещё раз."},
      {404, "Ошибка бэкенда (404). Попробуйте ещё раз."},
  };
  for (const auto& [status, text] : cases) {
    server.route("POST", "/api/coach", [status = status](const fakes::RecordedRequest&) {
      // The body looks like a valid event block on purpose. If it were read despite the status, an
      // extra chunk would show up in the messages.
      return fakes::Reply::text(status, "data: not an answer\n\n");
    });
    auto ch = std::make_shared<RecordingChannel>();
    EXPECT_EQ(ask(Json::object(), ch).error, text) << status;
    EXPECT_THAT(ch->messages(), ElementsAre(error_ev(text))) << status;
  }
}

TEST_F(CoachTest, FailuresBeforeAndDuringTheStream) {
  auto ch = std::make_shared<RecordingChannel>();
  sign_out();
  EXPECT_EQ(ask(Json::object(), ch).error, "not authenticated");
  EXPECT_THAT(ch->messages(), ElementsAre(error_ev("not authenticated")));
  // The missing sign-in is noticed before anything is sent.
  EXPECT_TRUE(server.requests().empty());
  sign_in("tok-1");

  server.route("POST", "/api/coach", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.pieces.push_back({std::chrono::milliseconds(0), "data: a\n\n"});
    // The connection breaks after one whole block, so that chunk has been delivered before the
    // failure is reported.
    r.drop_after_pieces = true;
    return r;
  });
  auto ch2 = std::make_shared<RecordingChannel>();
  auto r = ask(Json::object(), ch2);
  EXPECT_THAT(r.error.value_or(""), StartsWith("ошибка стрима: "));
  auto msgs = ch2->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], chunk("a"));
  EXPECT_EQ(msgs[1], error_ev(*r.error));

  // Nothing is expected to listen on port 1 of the local machine, so connecting fails. Just the
  // start of the text is checked, as the rest depends on the cause.
  setenv("TULOR_ASSISTANT_BACKEND_URL", "http://127.0.0.1:1", 1);
  auto ch3 = std::make_shared<RecordingChannel>();
  r = ask(Json::object(), ch3);
  EXPECT_THAT(r.error.value_or(""), StartsWith("не удалось подключиться к бэкенду: "));
  EXPECT_THAT(ch3->messages(), ElementsAre(error_ev(*r.error)));
}

TEST_F(CoachTest, CancelWhileTheServerHoldsTheStreamOpen) {
  serve_stream("data: one\n\n", 64, /*hold_open=*/true);
  auto ch = std::make_shared<RecordingChannel>();
  auto pending = start(Json::object(), ch);
  // Waits for the first chunk so that the cancel meets a running stream and not a request that has
  // yet to start.
  ASSERT_TRUE(ch->wait_for(1));
  auto c = call("cancel_coach_stream", Json::object(), "main", state);
  ASSERT_TRUE(c.value);
  EXPECT_TRUE(c.value->is_null());
  auto r = pending.join();
  ASSERT_TRUE(r.finished);
  // A cancelled command ends as a success with null, not as an error.
  ASSERT_TRUE(r.value) << r.error.value_or("");
  EXPECT_TRUE(r.value->is_null());
  // The server would keep the stream open, so a closed connection shows that the client let go of
  // it.
  EXPECT_TRUE(server.wait_for_closed_connections(1, std::chrono::seconds(20)));
  EXPECT_THAT(ch->messages(), ElementsAre(chunk("one")));  // no done, nothing after the cancel
  // With nothing running it just answers null.
  EXPECT_TRUE(call("cancel_coach_stream", Json::object(), "home", state).value->is_null());
}

TEST_F(CoachTest, ANewerRequestCancelsTheOlderOne) {
  serve_stream("data: first\n\n", 64, /*hold_open=*/true);
  auto ch1 = std::make_shared<RecordingChannel>();
  auto first = start(Json::object(), ch1);
  ASSERT_TRUE(ch1->wait_for(1));

  // The new route serves later requests; the first one is still held open by the old handler.
  serve_stream("data: second\n\nevent: done\n\n", 64);
  auto ch2 = std::make_shared<RecordingChannel>();
  auto r2 = ask(Json::object(), ch2);
  ASSERT_TRUE(r2.value);
  // The first stream does not end by itself, so its return shows that the second request cancelled
  // it. Its channel gets no done message.
  auto r1 = first.join();
  ASSERT_TRUE(r1.value) << r1.error.value_or("");
  EXPECT_THAT(ch1->messages(), ElementsAre(chunk("first")));
  EXPECT_THAT(ch2->messages(), ElementsAre(chunk("second"), kDone));
}

TEST_F(CoachTest, WithoutAMeetingItFailsAtOnceYetCancelsTheRunningAnswer) {
  serve_stream("data: first\n\n", 64, /*hold_open=*/true);
  auto ch1 = std::make_shared<RecordingChannel>();
  auto first = start(Json::object(), ch1);
  ASSERT_TRUE(ch1->wait_for(1));

  state->meeting.lock()->current_meeting_id.reset();
  auto ch2 = std::make_shared<RecordingChannel>();
  EXPECT_EQ(ask(Json::object(), ch2).error, "Сначала начните встречу, затем запросите подсказку.");
  // Unlike the sign-in failure, this refusal sends no event to the channel.
  EXPECT_TRUE(ch2->messages().empty());
  auto r1 = first.join();
  ASSERT_TRUE(r1.value);
  EXPECT_THAT(ch1->messages(), ElementsAre(chunk("first")));
  // The single request is the first one, so the refused call did not reach the server.
  EXPECT_EQ(server.requests_to("/api/coach").size(), 1u);
}

TEST_F(CoachTest, StandInAnswerStreamsToDone) {
  // The stand-in back end's own answer, cut at arbitrary bytes, comes out as the text it stored.
  { std::lock_guard lock(store->m); store->meetings.push_back(fakes::StoredMeeting{"m-1"}); }
  auto ch = std::make_shared<RecordingChannel>();
  auto r = ask({{"freeformText", "Как ответить?"}}, ch);
  ASSERT_TRUE(r.value) << r.error.value_or("");
  auto msgs = ch->messages();
  // At least one chunk and the final done, which also makes back() and the loop below valid.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.back(), kDone);
  std::string text;
  // Joins the chunks and leaves out the last message, which is done and has no text.
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) text += json::parse(msgs[i])["text"].get<std::string>();
  // The server works on the store from its own side, so its turns are read under the lock.
  std::lock_guard lock(store->m);
  ASSERT_EQ(store->meetings[0].turns.size(), 1u);
  EXPECT_EQ(text, store->meetings[0].turns[0]["response"].get<std::string>());
}

}  // namespace
}  // namespace tulor::testing

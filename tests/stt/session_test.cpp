// The speech-to-text session against the scriptable loopback back end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"

namespace tulor::stt::testing {
namespace {

using fakes::SttAction;
using fakes::SttConnection;
using fakes::SttFrame;
using fakes::SttScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> binary_frames(const SttConnection& c) {
  std::vector<std::string> out;
  for (const auto& f : c.frames)
    if (f.kind == SttFrame::Kind::Binary) out.push_back(f.data);
  return out;
}

std::vector<std::string> retry_sequence(Recorder& rec) {
  std::vector<std::string> out;
  for (auto& e : rec.logs_with("stt transport interrupted — keeping capture alive and reconnecting"))
    out.push_back(field(e, "retry_ms"));
  return out;
}

using ConnPred = std::function<bool(const SttConnection&)>;
ConnPred has_text(std::string t) {
  return [t](const SttConnection& c) {
    for (auto& x : c.texts())
      if (x == t) return true;
    return false;
  };
}
ConnPred binaries_at_least(std::size_t n) {
  return [n](const SttConnection& c) { return c.count(SttFrame::Kind::Binary) >= n; };
}

// Every chunk reaches the back end before "InputAudioEnd"; the last tokens come before "finished";
// the session reports success. A dictation session sends no token and no meeting id.
TEST_F(SessionFixture, FinalTranscriptAtQueueClose) {
  SttScript s;
  s.on_input_end = {SttAction::words({"последние", "слова"}, 1000), SttAction::finished()};
  server.push_script(s);
  auto cfg = config(0);
  cfg.event_name = kDictationDeltaEvent;
  auto [tx, h] = start_session(*testkit::runtime(), cfg, fast());
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    auto c = chunk(static_cast<char>('a' + i % 26), 100, SpeechVerdict::Speech, 3200 + i);
    sent.push_back(bytes_of(c));
    ASSERT_TRUE(tx.try_send(c) || (std::this_thread::sleep_for(5ms), tx.try_send(c)));
  }
  tx.close();
  ASSERT_TRUE(join(h)) << "drain confirmed";

  auto conns = server.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(binary_frames(conns[0]), sent);
  ASSERT_FALSE(conns[0].texts().empty());
  EXPECT_EQ(conns[0].texts().back(), "InputAudioEnd");
  // No frame after "InputAudioEnd" but the close.
  bool after = false;
  for (auto& f : conns[0].frames) {
    if (after) {
      EXPECT_EQ(f.kind, SttFrame::Kind::Close);
    }
    if (f.kind == SttFrame::Kind::Text && f.data == "InputAudioEnd") after = true;
  }
  EXPECT_FALSE(conns[0].request.header("authorization"));
  EXPECT_FALSE(conns[0].request.header("x-app-secret"));
  EXPECT_EQ(conns[0].request.query_param("speaker"), "M");
  EXPECT_FALSE(conns[0].request.query_param("meeting_id"));
  EXPECT_EQ(token_calls.load(), 0);

  auto ev = rec.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "ask-dictation-delta");
  EXPECT_EQ(ev[0].payload["tokens"].size(), 2u);
  EXPECT_EQ(ev[0].payload["tokens"][0]["text"], "последние");
  EXPECT_EQ(ev[1].raw,
            R"({"channel":"M","session_seq":1,"tokens":[],"final_audio_proc_ms":0,"total_audio_proc_ms":0,"finished":true})");
}

// A meeting session on the system-sound channel carries the meeting id, the secret and the token.
TEST_F(SessionFixture, MeetingConnectCarriesIdSecretAndToken) {
  ::setenv("TULOR_ASSISTANT_APP_SECRET", "  s3cret ", 1);
  auto [tx, h] = start_session(*testkit::runtime(), config(1, "встреча 1/a&b"), fast());
  ASSERT_TRUE(wait_conn(0, [](const SttConnection& c) { return c.accepted; }));
  tx.close();
  ASSERT_TRUE(join(h));
  auto c = server.connections().at(0);
  EXPECT_EQ(c.request.query_param("speaker"), "K");
  EXPECT_EQ(c.request.query_param("meeting_id"), "встреча 1/a&b");
  EXPECT_EQ(c.request.header("authorization"), "Bearer tok-123");
  EXPECT_EQ(c.request.header("x-app-secret"), "s3cret");
  EXPECT_EQ(token_calls.load(), 1);
}

struct DrainCase {
  const char* name;
  std::vector<SttAction> answer;
  std::optional<std::string> error;  // nullopt: success
  std::size_t events;                // events emitted during the drain
  std::size_t connections = 1;       // a broken drain reconnects once to send its unconfirmed tail
};

TEST_F(SessionFixture, DrainOutcomesTable) {
  const std::vector<DrainCase> cases = {
      {"finished", {SttAction::finished()}, std::nullopt, 1},
      {"tokens, bad json, finished",
       {SttAction::words({"x"}), SttAction::bad_json(), SttAction::finished()},
       std::nullopt,
       2},
      {"error frame", {SttAction::error(503, "busy")}, "Soniox error before finished", 0},
      {"persist_error", {SttAction::persist_error()}, "transcript persistence failed", 0},
      {"close frame", {SttAction::words({"x"}), SttAction::close()}, "Soniox stream ended before finished", 2, 2},
      {"silent past the window", {}, "Soniox EOS drain timed out before finished", 0},
      {"finished after the window",
       {SttAction::wait(1500ms), SttAction::finished()},
       "Soniox EOS drain timed out before finished",
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rec.clear();
    const auto before = server.connection_count();
    SttScript s;
    s.on_input_end = tc.answer;
    server.push_script(s);
    auto o = fast();
    o.timings.drain_window = 600ms;
    auto [tx, h] = start_session(*testkit::runtime(), config(), o);
    ASSERT_TRUE(tx.try_send(chunk('q')));
    ASSERT_TRUE(wait_conn(before, binaries_at_least(1)));
    tx.close();
    auto r = join(h);
    if (tc.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *tc.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(rec.events().size(), tc.events);
    EXPECT_EQ(server.connection_count(), before + tc.connections);
    if (tc.connections == 2) {
      // The word "x" ended at 90 ms: only the last 10 ms of the chunk are sent again.
      EXPECT_EQ(server.connections().back().audio(), std::string(320, 'q'));
    }
  }
}

// A "finished" that comes well inside the window is accepted.
TEST_F(SessionFixture, DrainAcceptsFinishedInsideWindow) {
  SttScript s;
  s.on_input_end = {SttAction::wait(200ms), SttAction::finished()};
  server.push_script(s);
  auto o = fast();
  o.timings.drain_window = 5s;
  auto [tx, h] = start_session(*testkit::runtime(), config(), o);
  ASSERT_TRUE(wait_conn(0, [](const SttConnection& c) { return c.accepted; }));
  tx.close();
  EXPECT_TRUE(join(h));
  EXPECT_TRUE(rec.logs_with("drain: timeout waiting for finished").empty());
}

// After a drop the session reconnects; session_seq advances and the back-off doubles until a
// connection proves healthy.
TEST_F(SessionFixture, ReconnectBackoffAndSessionSeq) {
  SttScript hangup;
  hangup.on_open = {SttAction::close()};
  for (int i = 0; i < 4; ++i) server.push_script(hangup);
  SttScript healthy;
  healthy.on_open = {SttAction::words({"ok"}), SttAction::wait(50ms), SttAction::drop()};
  server.push_script(healthy);
  server.push_script(hangup);
  // Then the default script: stays up.
  auto [tx, h] = start_session(*testkit::runtime(), config(), fast());
  ASSERT_TRUE(rec.wait_logs("stt connected", 7));
  EXPECT_THAT(retry_sequence(rec), ElementsAre("20", "40", "80", "160", "20", "40"));
  std::vector<std::string> seqs;
  for (auto& e : rec.logs_with("stt connected")) seqs.push_back(field(e, "session_seq"));
  EXPECT_THAT(seqs, ElementsAre("1", "2", "3", "4", "5", "6", "7"));
  auto reasons = rec.logs_with("stt transport interrupted — keeping capture alive and reconnecting");
  EXPECT_EQ(field(reasons.at(0), "reason"), "server-close");
  // The healthy connection's event carries its own session_seq.
  auto ev = rec.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["session_seq"], 5);

  // Audio after the reconnects reaches the current connection.
  ASSERT_TRUE(tx.try_send(chunk('z')));
  ASSERT_TRUE(wait_conn(6, binaries_at_least(1)));
  tx.close();
  EXPECT_TRUE(join(h));
}

// Refused and silent upgrades are connect failures: logged, waited out with a growing back-off.
// The waits are measured where they happen, on the client: each attempt asks for its token first.
TEST_F(SessionFixture, ConnectFailuresBackOff) {
  SttScript refuse;
  refuse.handshake = SttScript::Handshake::Refuse;
  SttScript hang;
  hang.handshake = SttScript::Handshake::Hang;
  server.push_script(refuse);
  server.push_script(hang);
  server.push_script(refuse);
  auto o = fast();
  o.timings.backoff_start = 50ms;
  o.timings.transport.handshake = 300ms;
  auto attempts = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  auto m = std::make_shared<std::mutex>();
  o.tokens = [attempts, m]() -> awaitable<Result<std::string, auth::TokenError>> {
    std::lock_guard lock(*m);
    attempts->push_back(std::chrono::steady_clock::now());
    co_return std::string("t");
  };
  auto [tx, h] = start_session(*testkit::runtime(), config(0, "m"), o);
  ASSERT_TRUE(wait_conn(3, [](const SttConnection& c) { return c.accepted; }));
  auto fails = rec.logs_with("stt connect failed (fail-open)");
  ASSERT_EQ(fails.size(), 3u);
  EXPECT_THAT(field(fails[1], "error"), HasSubstr("timed out"));
  std::vector<std::chrono::steady_clock::time_point> t;
  {
    std::lock_guard lock(*m);
    t = *attempts;
  }
  ASSERT_EQ(t.size(), 4u);
  // Attempt k+1 starts no sooner than attempt k's own time plus the k-th wait (0.05, 0.1, 0.2 s);
  // timers never fire early, so load can only lengthen these.
  EXPECT_GE(t[1] - t[0], 50ms);
  EXPECT_GE(t[2] - t[1], 300ms + 100ms);
  EXPECT_GE(t[3] - t[2], 200ms);
  tx.close();
  EXPECT_TRUE(join(h));
}

struct WakeCase {
  SpeechVerdict verdict;
  std::int16_t peak;
  bool wakes;
};

// Dormant: which chunk wakes the session. A chunk that does not wake stays in the tail and is sent
// after the next connect, in front of the chunk that did.
TEST_F(SessionFixture, DormancyWakeThresholds) {
  const std::vector<WakeCase> cases = {
      {SpeechVerdict::Silence, 7999, false}, {SpeechVerdict::Silence, 8000, true},
      {SpeechVerdict::NoVerdict, 599, false}, {SpeechVerdict::NoVerdict, 600, true},
      {SpeechVerdict::Speech, 0, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "verdict " << int(tc.verdict) << " peak " << tc.peak);
    rec.clear();
    const auto before = server.connection_count();
    auto o = fast();
    o.tuning->idle_close = 50ms;
    auto [tx, h] = start_session(*testkit::runtime(), config(), o);
    ASSERT_TRUE(rec.wait_logs("stt dormant (idle) — no billing, waiting for sound", 1));
    auto probe = chunk('p', tc.peak, tc.verdict);
    ASSERT_TRUE(tx.try_send(probe));
    ASSERT_TRUE(tx.try_send(chunk('w', 1234, SpeechVerdict::Speech)));
    ASSERT_TRUE(rec.wait_logs("stt waking: speech after idle — fresh session + unsent tail", 1));
    auto wake = rec.logs_with("stt waking: speech after idle — fresh session + unsent tail").at(0);
    EXPECT_EQ(field(wake, "raw_peak"), tc.wakes ? std::to_string(tc.peak) : "1234");
    EXPECT_EQ(field(wake, "speech_verdict"), tc.wakes ? std::to_string(int(tc.verdict)) : "1");
    ASSERT_TRUE(wait_conn(before + 1, binaries_at_least(2)));
    auto frames = binary_frames(server.connections()[before + 1]);
    EXPECT_EQ(frames[0], bytes_of(probe));
    EXPECT_EQ(frames[1], bytes_of(chunk('w')));
    tx.close();
    EXPECT_TRUE(join(h));
  }
}

// Six chunks while dormant, only the sixth wakes: the tail holds chunks two to six, in order; a
// "Muted" while dormant is ignored; the queue closing while dormant ends the task without connecting.
TEST_F(SessionFixture, IdleCloseAndWakeTail) {
  auto o = fast();
  o.tuning->idle_close = 80ms;
  auto [tx, h] = start_session(*testkit::runtime(), config(), o);
  ASSERT_TRUE(rec.wait_logs("stt dormant (idle) — no billing, waiting for sound", 1));
  ASSERT_TRUE(wait_conn(0, [](const SttConnection& c) { return c.ended; }));
  EXPECT_EQ(server.connections()[0].texts(), std::vector<std::string>{"InputAudioEnd"});
  EXPECT_EQ(field(rec.logs_with("stt dormant (idle) — no billing, waiting for sound")[0], "reason"),
            "idle-close");
  EXPECT_EQ(field(rec.logs_with("stt idle — finalize-drain then close (wakes on sound)")[0], "idle_s"), "0");

  ASSERT_TRUE(tx.try_send(Muted{}));
  std::vector<std::string> tail;
  for (int i = 0; i < 5; ++i) {
    auto c = chunk(static_cast<char>('0' + i), 50, SpeechVerdict::Silence);
    if (i > 0) tail.push_back(bytes_of(c));
    ASSERT_TRUE(tx.try_send(c));
  }
  auto waker = chunk('W', 9000, SpeechVerdict::Silence);
  tail.push_back(bytes_of(waker));
  ASSERT_TRUE(tx.try_send(waker));
  ASSERT_TRUE(wait_conn(1, binaries_at_least(5)));
  EXPECT_EQ(binary_frames(server.connections()[1]), tail);
  EXPECT_EQ(field(rec.logs_with("stt connected").at(1), "session_seq"), "2");
  // Idle again, then the queue closes while dormant.
  ASSERT_TRUE(rec.wait_logs("stt dormant (idle) — no billing, waiting for sound", 2));
  tx.close();
  EXPECT_TRUE(join(h));
  EXPECT_EQ(server.connection_count(), 2u);
  EXPECT_EQ(rec.logs_with("stt pipeline closed (dormant)").size(), 1u);
}

// Mute while connected: drain, close, dormant until speech; then the next connection counts on.
TEST_F(SessionFixture, MuteClosesUntilSpeech) {
  auto [tx, h] = start_session(*testkit::runtime(), config(), fast());
  ASSERT_TRUE(tx.try_send(chunk('a')));
  ASSERT_TRUE(tx.try_send(Muted{}));
  ASSERT_TRUE(rec.wait_logs("stt dormant (idle) — no billing, waiting for sound", 1));
  EXPECT_EQ(field(rec.logs_with("stt dormant (idle) — no billing, waiting for sound")[0], "reason"), "muted");
  ASSERT_TRUE(wait_conn(0, [](const SttConnection& c) { return c.ended; }));
  auto c0 = server.connections()[0];
  EXPECT_EQ(binary_frames(c0), std::vector<std::string>{bytes_of(chunk('a'))});
  EXPECT_EQ(c0.texts(), std::vector<std::string>{"InputAudioEnd"});
  EXPECT_EQ(c0.count(SttFrame::Kind::Close), 1u) << "closed politely";
  ASSERT_TRUE(tx.try_send(Muted{}));
  ASSERT_TRUE(tx.try_send(chunk('b', 0, SpeechVerdict::Speech)));
  ASSERT_TRUE(wait_conn(1, binaries_at_least(1)));
  EXPECT_EQ(field(rec.logs_with("stt connected").at(1), "session_seq"), "2");
  tx.close();
  EXPECT_TRUE(join(h));
  EXPECT_EQ(rec.logs_with("stt muted — finalize-drain then close (no further billing)").size(), 1u);
}

// A failed drain at an idle close does not end the task but turns its final result into a failure.
TEST_F(SessionFixture, FailedIdleDrainFailsTheFinalResult) {
  SttScript s;
  s.on_input_end = {SttAction::error(7, "gone")};
  server.push_script(s);
  auto o = fast();
  o.tuning->idle_close = 50ms;
  auto [tx, h] = start_session(*testkit::runtime(), config(), o);
  ASSERT_TRUE(rec.wait_logs("stt idle drain failed", 1));
  ASSERT_TRUE(tx.try_send(chunk('s', 100, SpeechVerdict::Speech)));
  ASSERT_TRUE(wait_conn(1, binaries_at_least(1)));
  tx.close();  // this drain succeeds (default script), the earlier one did not
  auto r = join(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a previous Soniox session drain failed");
}

// "persist_error" while connected ends the task; "error" and "finished" reconnect.
TEST_F(SessionFixture, ServerFramesWhileConnected) {
  SttScript s1;
  s1.on_open = {SttAction::error(42, "recognizer hiccup")};
  SttScript s2;
  s2.on_open = {SttAction::finished()};
  SttScript s3;
  s3.on_open = {SttAction::text("[1,2]"), SttAction::text(R"({"type":7})"), SttAction::bad_json(),
                SttAction::text(R"({"type":"soniox","final_audio_proc_ms":-1,"total_audio_proc_ms":1.5})"),
                SttAction::persist_error()};
  server.push_script(s1);
  server.push_script(s2);
  server.push_script(s3);
  auto [tx, h] = start_session(*testkit::runtime(), config(1), fast());
  auto r = join(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "transcript persistence failed");
  EXPECT_EQ(server.connection_count(), 3u);
  auto ev = rec.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].raw,
            R"({"channel":"K","session_seq":1,"tokens":[],"final_audio_proc_ms":0,"total_audio_proc_ms":0,"error_code":42,"error_message":"recognizer hiccup"})");
  EXPECT_EQ(ev[1].payload["finished"], true);
  EXPECT_EQ(ev[1].payload["session_seq"], 2);
  EXPECT_EQ(ev[2].raw,
            R"({"channel":"K","session_seq":3,"tokens":[],"final_audio_proc_ms":0,"total_audio_proc_ms":0})");
  EXPECT_EQ(rec.logs_with("stt: bad JSON frame — skipping").size(), 1u);
  EXPECT_EQ(rec.logs_with("stt transcript persistence failed").size(), 1u);
  auto ended = rec.logs_with("stt session ended, reconnect");
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(field(ended[0], "reason"), "soniox-error");
  EXPECT_EQ(field(ended[1], "reason"), "finished");
  // Nothing is drained on these closes.
  for (auto& c : server.connections()) EXPECT_TRUE(c.texts().empty());
}

// The failsafe "finalize" goes out once per open utterance and is re-armed only by "<fin>".
TEST_F(SessionFixture, FailsafeFinalizeOnceUntilFin) {
  SttScript s;
  s.on_open = {SttAction::tokens(R"([{"text":"a","is_final":false}])")};
  s.on_finalize = {};  // the back end never answers with "<fin>" on its own
  server.push_script(s);
  auto o = fast();
  o.tuning->failsafe_finalize = 100ms;
  auto [tx, h] = start_session(*testkit::runtime(), config(), o);
  const char* stuck = "stt pending tail stuck — endpoint/failsafe не запечатали, наблюдаем";
  // The stuck warning comes at 3x the threshold, well after a second finalize would have gone out.
  ASSERT_TRUE(rec.wait_logs(stuck, 1));
  auto count_finalize = [&] {
    auto cs = server.connections();
    std::size_t n = 0;
    for (auto& t : cs.at(0).texts()) n += t == "finalize";
    return n;
  };
  ASSERT_TRUE(wait_conn(0, has_text("finalize")));
  EXPECT_EQ(count_finalize(), 1u);
  // "<end>" then a new word: still no second finalize on this connection.
  ASSERT_TRUE(server.act(0, SttAction::tokens(R"([{"text":"<end>"},{"text":"b"}])")));
  ASSERT_TRUE(rec.wait_logs(stuck, 2));
  EXPECT_EQ(count_finalize(), 1u);
  // "<fin>" re-arms it.
  ASSERT_TRUE(server.act(0, SttAction::tokens(R"([{"text":"<fin>"}])")));
  ASSERT_TRUE(server.act(0, SttAction::tokens(R"([{"text":"c"}])")));
  ASSERT_TRUE(server.wait_until([&](auto& cs) {
    std::size_t n = 0;
    for (auto& t : cs.at(0).texts()) n += t == "finalize";
    return n >= 2;
  }));
  auto fin_logs = rec.logs_with("stt failsafe finalize — pending tail, endpoint never fired");
  EXPECT_EQ(fin_logs.size(), 2u);
  tx.close();
  EXPECT_TRUE(join(h));
  auto diag = rec.logs_with("stt session diagnostics (no transcript text)");
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(field(diag[0], "failsafe_finalize_count"), "2");
}

// With the failsafe off, a pending tail is never finalized and never reported stuck.
TEST_F(SessionFixture, FailsafeOff) {
  SttScript s;
  s.on_open = {SttAction::tokens(R"([{"text":"a"}])")};
  server.push_script(s);
  auto o = fast();
  o.tuning->failsafe_finalize = 0ms;
  o.timings.ping_period = 100ms;
  auto [tx, h] = start_session(*testkit::runtime(), config(), o);
  // Several pings prove the loop ran for a good while with the tail pending.
  ASSERT_TRUE(wait_conn(0, [](const SttConnection& c) { return c.count(SttFrame::Kind::Ping) >= 4; }));
  tx.close();
  EXPECT_TRUE(join(h));
  EXPECT_FALSE(has_text("finalize")(server.connections()[0]));
  EXPECT_TRUE(rec.logs_with("stt pending tail stuck — endpoint/failsafe не запечатали, наблюдаем").empty());
}

// Cancelling the task drops the connection at once: no close frame, no drain.
TEST_F(SessionFixture, AbortDropsConnection) {
  auto [tx, h] = start_session(*testkit::runtime(), config(), fast());
  ASSERT_TRUE(tx.try_send(chunk('a')));
  ASSERT_TRUE(wait_conn(0, binaries_at_least(1)));
  h.abort();
  auto out = h.join_blocking(10s);
  ASSERT_TRUE(out);
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*out));
  EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(*out)), rt::TaskAborted);
  ASSERT_TRUE(wait_conn(0, [](const SttConnection& c) { return c.ended; }));
  auto c = server.connections()[0];
  EXPECT_EQ(c.count(SttFrame::Kind::Close), 0u);
  EXPECT_TRUE(c.texts().empty());
}

// A base URL that cannot give a websocket address ends the task.
TEST_F(SessionFixture, UnbuildableRequestEndsTheTask) {
  ::setenv("TULOR_ASSISTANT_BACKEND_URL", "http://bad host", 1);
  auto [tx, h] = start_session(*testkit::runtime(), config(), fast());
  auto r = join(h);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("stt build request: "));
  EXPECT_EQ(rec.logs_with("stt build request").size(), 1u);
}

// No log record carries transcript text: not the tokens, not an error message, not a frame that
// failed to parse, not a frame read during the drain.
TEST_F(SessionFixture, NoTranscriptTextInLogs) {
  const std::string marker = "ZEBRAFISH";
  SttScript s1;
  s1.on_open = {SttAction::words({marker, "and", marker + "2"}),
                SttAction::text("{\"type\":\"soniox\",\"tokens\":[{\"text\":\"" + marker + "\"}"),
                SttAction::text("{\"type\":\"soniox\" \"" + marker + "\"}"),
                SttAction::error(3, marker + " failed")};
  SttScript s2;
  s2.on_open = {SttAction::tokens(R"([{"text":")" + marker + R"(","is_final":true,"start_ms":5,"speaker":")" + marker +
                                  R"("}])")};
  s2.on_input_end = {SttAction::text("not json " + marker), SttAction::words({marker}),
                     SttAction::error(9, marker)};
  server.push_script(s1);
  server.push_script(s2);
  auto [tx, h] = start_session(*testkit::runtime(), config(1, "m1"), fast());
  ASSERT_TRUE(wait_conn(1, [](const SttConnection& c) { return c.accepted; }));
  ASSERT_TRUE(rec.wait_events(3));
  tx.close();
  EXPECT_FALSE(join(h));
  // The events do carry the words.
  EXPECT_THAT(rec.events().at(0).raw, HasSubstr(marker));
  std::size_t checked = 0;
  for (const auto& e : rec.logs()) {
    if (e.target.find("stt") == std::string::npos) continue;
    ++checked;
    EXPECT_THAT(log::format_console_line(e, false), ::testing::Not(HasSubstr(marker)));
  }
  EXPECT_GT(checked, 8u);
  EXPECT_EQ(rec.logs_with("drain: bad JSON frame — skipping").size(), 1u);
  EXPECT_EQ(rec.logs_with("stt: bad JSON frame — skipping").size(), 2u);
}

// Usage: a connection shorter than a second makes no report; a longer one makes exactly one.
TEST_F(SessionFixture, UsageReportPerLongConnection) {
  ::setenv("TULOR_ASSISTANT_APP_SECRET", "sec", 1);
  server.http().route("POST", "/api/usage", [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, "{}"); });
  SttScript quick;
  quick.on_open = {SttAction::close()};
  server.push_script(quick);
  auto [tx, h] = start_session(*testkit::runtime(), config(0), fast());
  ASSERT_TRUE(wait_conn(1, [](const SttConnection& c) { return c.accepted; }));
  std::this_thread::sleep_for(1100ms);  // the second connection must stay open over a second
  tx.close();
  ASSERT_TRUE(join(h));
  ASSERT_TRUE(server.http().wait_for_requests(1, 10s, "/api/usage"));
  auto reqs = server.http().requests_to("/api/usage");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-app-secret"), "sec");
  EXPECT_EQ(r.header("authorization"), "Bearer tok-123") << "reports carry the token even without a meeting";
  auto body = json::parse(r.body);
  EXPECT_EQ(r.body.find("\"seconds\""), 1u);
  EXPECT_LT(r.body.find("\"speaker\""), r.body.find("\"ts_ms\""));
  EXPECT_LT(r.body.find("\"ts_ms\""), r.body.find("\"usd\""));
  const double secs = body["seconds"].get<double>();
  EXPECT_GE(secs, 1.0);
  EXPECT_LT(secs, 30.0);
  EXPECT_EQ(body["usd"].get<double>(), secs / 3600.0 * 0.12);
  EXPECT_EQ(body["speaker"], "M");
  const auto now = wall_clock_ms();
  EXPECT_LE(body["ts_ms"].get<std::uint64_t>(), now);
  EXPECT_GT(body["ts_ms"].get<std::uint64_t>(), now - 60000);
}

}  // namespace
}  // namespace tulor::stt::testing

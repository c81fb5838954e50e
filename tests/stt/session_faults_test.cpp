// The speech-to-text session under injected faults: broken connections, refused and hung
// handshakes, a congested link, a back end out of service. The words spoken around a fault must
// reach the transcript exactly once and in order, and the session must never claim a transcript
// was confirmed when part of it may be missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/runtime.hpp"
#include "fakes/stt_recognizer.hpp"
#include "harness.hpp"

namespace tulor::stt::testing {
namespace {

using fakes::SttAction;
using fakes::SttConnection;
using fakes::SttFrame;
using fakes::SttScript;
using ::testing::HasSubstr;

bool has_binaries(const SttConnection& c, std::size_t n) { return c.count(SttFrame::Kind::Binary) >= n; }
std::function<bool(const SttConnection&)> binaries_at_least(std::size_t n) {
  return [n](const SttConnection& c) { return has_binaries(c, n); };
}

constexpr const char* kBroke = "a Soniox connection broke before its transcript was confirmed";

std::vector<std::string> spoken(std::size_t n, const std::string& prefix = "w") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

AudioChunk word_chunk(const std::string& w, std::size_t bytes = 3200) {
  AudioChunk c;
  c.pcm = fakes::word_audio(w, bytes);
  c.raw_peak = 3000;
  c.speech_verdict = SpeechVerdict::Speech;
  return c;
}

class Faults : public SessionFixture {
 protected:
  std::vector<std::string> transcript() {
    std::vector<std::string> raws;
    for (auto& e : rec.events()) raws.push_back(e.raw);
    return fakes::final_words(raws);
  }

  // Feeds the words the way meeting capture does: never waiting, a full queue drops the chunk.
  std::size_t feed(Sender<AudioFrame>& tx, const std::vector<std::string>& words,
                   std::chrono::milliseconds pace = 2ms, std::size_t bytes = 3200) {
    std::size_t dropped = 0;
    for (const auto& w : words) {
      if (!tx.try_send(word_chunk(w, bytes))) ++dropped;
      std::this_thread::sleep_for(pace);
    }
    return dropped;
  }
};

struct BreakCase {
  const char* name;
  SttAction fault;
};

// A connection that breaks mid-stream, however it breaks: the audio after the last final word is
// sent again on the next connection, so every word arrives once and in order; the result is not
// confirmed, because the broken connection's transcript never was.
TEST_F(Faults, WordsAroundABreakArriveExactlyOnce) {
  const std::vector<BreakCase> cases = {
      {"close frame", SttAction::close()},
      {"transport dropped", SttAction::drop()},
      {"error frame", SttAction::error(503, "recognizer restarted")},
      {"finished outside the drain", SttAction::finished()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rec.clear();
    const auto before = server.connection_count();
    auto broken = fakes::recognizer_script(4);
    auto inner = broken.on_audio;
    auto fault = tc.fault;
    broken.on_audio = [inner, fault](std::size_t i, const std::string& bytes) {
      auto out = inner(i, bytes);
      if (i == 11) out.push_back(fault);  // words 8..11 are still provisional here
      return out;
    };
    server.push_script(broken);
    server.push_script(fakes::recognizer_script(4));
    auto [tx, h] = start_session(*testkit::runtime(), config(0, "m"), fast());
    const auto words = spoken(30);
    ASSERT_EQ(feed(tx, words, 5ms), 0u);
    ASSERT_TRUE(wait_conn(before + 1, binaries_at_least(1)));
    tx.close();
    auto r = join(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kBroke);
    EXPECT_EQ(transcript(), words);
    EXPECT_EQ(server.connection_count(), before + 2);
  }
}

// A congested link: the back end stops reading, the session's write times out. The final words that
// had already reached the client are handled, the rest is recognised again after the reconnect.
TEST_F(Faults, CongestedLinkLosesNoFinalWord) {
  auto congested = fakes::recognizer_script(2);
  congested.receive_buffer = 4096;
  // Reads five frames (three of them come back final), then stops reading.
  congested.stop_reading_after = [n = std::make_shared<int>(0)](const SttFrame& f) {
    return f.kind == SttFrame::Kind::Binary && ++*n == 5;
  };
  congested.stall_for = 60s;
  server.push_script(congested);
  server.push_script(fakes::recognizer_script(2));
  auto o = fast();
  // Only the stalled link may time a write out: the replay on the next connection gets one attempt
  // after the close, and a loaded machine can keep the fake from reading for a few hundred ms.
  o.timings.transport.write = 2s;
  // The replay and the final drain after the close take seconds on a sanitizer build.
  o.timings.drain_window = 20s;
  o.timings.replay_max = 3600s;  // the test's link holds more than the default while congested
  o.timings.unsent_max = 3600s;
  auto [tx, h] = start_session(*testkit::runtime(), config(0, "m"), o);
  ASSERT_TRUE(wait_conn(0, [](const SttConnection& c) { return c.accepted; }));
  // Large frames so that the socket buffers fill soon (150 of them are 4.8 MB, more than a loopback
  // socket's send buffer); then speech goes on slowly until a write times out, so that the audio to
  // replay stays about that size however long the write limit.
  std::vector<std::string> words;
  while (rec.logs_with("stt send failed").empty()) {
    ASSERT_LT(words.size(), 600u) << "the link never congested";
    words.push_back("w" + std::to_string(words.size()));
    while (!tx.try_send(word_chunk(words.back(), 32000))) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(words.size() < 150 ? 2ms : 50ms);
  }
  ASSERT_TRUE(rec.wait_logs("stt send failed", 1));
  tx.close();
  auto r = join(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBroke);
  EXPECT_EQ(transcript(), words);
}

// A back end that answers "finished" as soon as it accepts (out of service): that "finished" came
// before our "InputAudioEnd" and confirms nothing; the speech sent meanwhile was never transcribed.
TEST_F(Faults, FinishedBeforeInputAudioEndConfirmsNothing) {
  SttScript finished_at_once;
  finished_at_once.on_open = {SttAction::finished()};
  server.set_default_script(finished_at_once);
  // Speech is waiting before the session even connects.
  auto [tx, rx] = BoundedQueue<AudioFrame>::make(kAudioQueueCapacity);
  for (const auto& w : spoken(10)) ASSERT_TRUE(tx.try_send(word_chunk(w)));
  auto h = testkit::spawn(run_session(config(0, "m"), std::move(rx), fast()));
  ASSERT_TRUE(server.wait_until([](const std::vector<SttConnection>& cs) {
    std::size_t n = 0;
    for (const auto& c : cs) n += c.count(SttFrame::Kind::Binary);
    return n >= 10;
  }));
  ASSERT_TRUE(rec.wait_events(1));
  tx.close();
  auto r = join(h);
  ASSERT_FALSE(r) << "nothing was transcribed";
  EXPECT_TRUE(transcript().empty());
  server.set_default_script(SttScript{});
}

// The same back end during a meeting: every connection that carried speech ends without a word.
// The session ends by itself so that capture tells the user, rather than losing the meeting quietly.
TEST_F(Faults, BackEndThatEndsEveryConnectionIsReported) {
  SttScript finished_at_once;
  finished_at_once.on_audio = [](std::size_t, const std::string&) { return std::vector<SttAction>{SttAction::finished()}; };
  server.set_default_script(finished_at_once);
  auto [tx, h] = start_session(*testkit::runtime(), config(1, "m"), fast());
  std::atomic<bool> stop{false};
  std::thread speaker([&] {
    for (int i = 0; !stop && i < 3000; ++i) {
      (void)tx.try_send(word_chunk("w" + std::to_string(i)));
      std::this_thread::sleep_for(5ms);
    }
  });
  auto out = h.join_blocking(20s);
  stop = true;
  speaker.join();
  ASSERT_TRUE(out) << "the session kept going against a back end that transcribes nothing";
  auto& r = std::get<0>(*out);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("without a transcript"));
  EXPECT_EQ(rec.logs_with("stt back end ends every connection without a transcript").size(), 1u);
}

// A back end that accepts and then resets every connection: each end without a word while speech
// waits counts as the "finished" ones do (an end-of-utterance marker is no word), so the session
// ends by itself (and capture tells the user) instead of buffering the meeting until the stop.
TEST_F(Faults, BackEndThatResetsEveryConnectionIsReported) {
  SttScript reset_on_audio;
  reset_on_audio.on_audio = [](std::size_t, const std::string&) { return std::vector<SttAction>{SttAction::reset()}; };
  SttScript marker_then_reset;
  marker_then_reset.on_audio = [](std::size_t i, const std::string&) {
    if (i == 0) return std::vector<SttAction>{SttAction::tokens(R"([{"text":"<end>","is_final":true}])")};
    return std::vector<SttAction>{SttAction::reset()};
  };
  const std::vector<std::pair<const char*, SttScript>> cases = {
      {"reset at the first audio", reset_on_audio},
      {"a marker, then reset", marker_then_reset},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    rec.clear();
    server.set_default_script(script);
    // Speech is waiting before the session connects, and the queue stays open.
    auto [tx, rx] = BoundedQueue<AudioFrame>::make(kAudioQueueCapacity);
    for (const auto& w : spoken(20)) ASSERT_TRUE(tx.try_send(word_chunk(w)));
    auto h = testkit::spawn(run_session(config(1, "m"), std::move(rx), fast()));
    auto out = h.join_blocking(20s);
    if (!out) h.abort();
    ASSERT_TRUE(out) << "the session kept going against a back end that transcribes nothing";
    auto& r = std::get<0>(*out);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("3 connections in a row without a transcript"));
    EXPECT_EQ(rec.logs_with("stt back end ends every connection without a transcript").size(), 1u);
    EXPECT_GE(rec.logs_with("stt transport interrupted — keeping capture alive and reconnecting").size(), 3u);
  }
  server.set_default_script(SttScript{});
}

struct RefusalCase {
  const char* name;
  std::vector<SttScript> before_success;
};

SttScript refuse(int status) {
  SttScript s;
  s.handshake = SttScript::Handshake::Refuse;
  s.refuse_status = status;
  return s;
}
SttScript hang() {
  SttScript s;
  s.handshake = SttScript::Handshake::Hang;
  return s;
}

// Refused or hung handshakes at the start of a meeting: the speech that arrives meanwhile is kept
// and sent once a connection opens, and since nothing was lost the stop is confirmed.
TEST_F(Faults, SpeechDuringRefusedHandshakesIsKept) {
  const std::vector<RefusalCase> cases = {
      {"401 twice", {refuse(401), refuse(401)}},
      {"hung handshake, then 503", {hang(), refuse(503)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rec.clear();
    const auto before = server.connection_count();
    for (auto& s : tc.before_success) server.push_script(s);
    server.push_script(fakes::recognizer_script(3));
    auto o = fast();
    o.timings.backoff_start = 300ms;
    o.timings.transport.handshake = 400ms;
    auto [tx, h] = start_session(*testkit::runtime(), config(0, "m"), o);
    // 100 chunks, more than the queue holds, while the first attempts fail.
    const auto words = spoken(100, tc.name[0] == '4' ? "a" : "b");
    EXPECT_EQ(feed(tx, words, 3ms), 0u) << "the queue filled while the session connected";
    ASSERT_TRUE(wait_conn(before + tc.before_success.size(), binaries_at_least(1)));
    tx.close();
    auto r = join(h);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(transcript(), words);
  }
}

// The kept audio is bounded: past the bound the queue backs up to the starter again (which drops
// and reports the transcript unconfirmed); what the session did take arrives in order.
TEST_F(Faults, KeptAudioIsBoundedAndBacksUpToTheStarter) {
  server.push_script(refuse(503));
  server.push_script(refuse(503));
  server.push_script(fakes::recognizer_script(3));
  auto o = fast();
  o.timings.backoff_start = 400ms;
  o.timings.unsent_max = 1000ms;  // 10 chunks, plus the queue's 64
  auto [tx, h] = start_session(*testkit::runtime(), config(0, "m"), o);
  std::vector<std::string> taken;
  for (const auto& w : spoken(120)) {
    if (tx.try_send(word_chunk(w))) taken.push_back(w);
    std::this_thread::sleep_for(2ms);  // speech arrives over time; the session reads as it comes
  }
  EXPECT_GE(taken.size(), 64u + 10u);
  EXPECT_LT(taken.size(), 120u) << "the session kept more than its bound";
  ASSERT_TRUE(wait_conn(2, binaries_at_least(10)));
  tx.close();
  auto r = join(h);
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(transcript(), taken);
}

// Every handshake refused for longer than the session keeps audio: its buffer fills and the queue
// backs up to the starter. The closing of the queue must still be seen, so that the session ends
// within the drain window, reporting the transcript unconfirmed, instead of dialling on.
TEST_F(Faults, ClosedQueueIsSeenWhenTheKeptAudioIsFull) {
  server.set_default_script(refuse(503));
  auto o = fast();
  o.timings.unsent_max = 1000ms;  // 10 chunks
  o.timings.drain_window = 1500ms;
  auto [tx, h] = start_session(*testkit::runtime(), config(0, "m"), o);
  // 2 s of audio: the session takes 1 s, the queue holds the rest.
  for (const auto& w : spoken(20)) ASSERT_TRUE(tx.try_send(word_chunk(w)));
  ASSERT_TRUE(wait_conn(1)) << "no handshake was refused";
  tx.close();
  auto out = h.join_blocking(8s);
  if (!out) h.abort();
  ASSERT_TRUE(out) << "the session outlived its closed queue";
  auto& r = std::get<0>(*out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Soniox unreachable after the pipeline closed");
  EXPECT_EQ(rec.logs_with("stt no connection before the final deadline — transcript not confirmed").size(), 1u);
  server.set_default_script(SttScript{});
}

struct DeadBackEndCase {
  const char* name;
  SttScript script;
  const char* backing_off;  // logged as the session goes into its back-off (none: the handshake hangs)
};

// Once its queue has closed, a session facing a back end that refuses everything ends within the
// drain window: the back-off wait ends at once and at most one more attempt is made.
TEST_F(Faults, ClosedQueueEndsWithinTheWindowWhateverTheBackEnd) {
  SttScript closes;
  closes.on_open = {SttAction::close()};
  const std::vector<DeadBackEndCase> cases = {
      {"503 to every handshake", refuse(503), "stt connect failed (fail-open)"},
      {"every connection closed at once", closes,
       "stt transport interrupted — keeping capture alive and reconnecting"},
      {"every handshake hangs", hang(), nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rec.clear();
    server.set_default_script(tc.script);
    const auto before = server.connection_count();
    auto o = fast();
    o.timings.backoff_start = 20s;  // a long back-off that the close must cut short
    o.timings.backoff_max = 20s;
    o.timings.drain_window = 1500ms;
    o.timings.transport.handshake = 20s;  // a hung handshake must not hold the session either
    auto [tx, h] = start_session(*testkit::runtime(), config(0, "m"), o);
    ASSERT_TRUE(tx.try_send(word_chunk("x")));
    ASSERT_TRUE(wait_conn(before));  // the handshake hangs, or:
    if (tc.backing_off) {
      ASSERT_TRUE(rec.wait_logs(tc.backing_off, 1));  // into the back-off
    }
    const auto at_close = server.connection_count();
    tx.close();
    auto out = h.join_blocking(8s);
    if (!out) h.abort();
    ASSERT_TRUE(out) << "the session outlived its closed queue";
    ASSERT_TRUE(std::holds_alternative<SessionResult>(*out));
    EXPECT_FALSE(std::get<SessionResult>(*out)) << "nothing was confirmed";
    EXPECT_LE(server.connection_count(), at_close + 1) << "at most one attempt after the close";
  }
  server.set_default_script(SttScript{});
}

// Drain and close share one deadline: a back end that confirms late and never answers the close
// still lets the session end inside the window, and the connection's usage is reported.
TEST_F(Faults, DrainAndCloseShareOneDeadline) {
  server.http().route("POST", "/api/usage", [](const fakes::RecordedRequest&) { return fakes::Reply::json(200, "{}"); });
  SttScript late;
  late.on_input_end = {SttAction::wait(1200ms), SttAction::finished()};
  late.stop_reading_after = [](const SttFrame& f) { return f.kind == SttFrame::Kind::Text && f.data == "InputAudioEnd"; };
  late.stall_for = 10s;
  server.push_script(late);
  auto o = fast();
  o.timings.drain_window = 2000ms;
  o.timings.transport.close = 6s;  // longer than what is left of the window after "finished"
  auto [tx, h] = start_session(*testkit::runtime(), config(0, "m"), o);
  ASSERT_TRUE(tx.try_send(word_chunk("x")));
  ASSERT_TRUE(wait_conn(0, binaries_at_least(1)));
  std::this_thread::sleep_for(1000ms);  // a connection long enough to be reported
  const auto closed_at = std::chrono::steady_clock::now();
  tx.close();
  // The starter's limit is the window plus a margin; a close that waits its own time runs past it.
  auto out = h.join_blocking(4s);
  ASSERT_TRUE(out) << "drain and close took longer than the starter waits";
  EXPECT_TRUE(std::get<SessionResult>(*out));
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 4s);
  EXPECT_TRUE(server.http().wait_for_requests(1, 10s, "/api/usage")) << "the usage report went out";
}

// A connection closed for dormancy (idle or muted) whose drain fails keeps its unconfirmed audio for
// the next connection. What the voice-activity check found silent is not sent again, except for half
// a second next to speech (a word's edges); speech and chunks without a verdict are.
TEST_F(Faults, SilenceIsNotReplayedAfterAFailedDormancyDrain) {
  struct Case {
    const char* name;
    bool muted;
  };
  for (const auto& tc : {Case{"idle", false}, Case{"muted", true}}) {
    SCOPED_TRACE(tc.name);
    rec.clear();
    const auto first = server.connection_count();
    SttScript no_answer;  // recognises nothing and never confirms
    no_answer.on_input_end = {};
    server.push_script(no_answer);
    auto o = fast();
    o.timings.drain_window = 300ms;
    if (!tc.muted) o.tuning->idle_close = 1s;
    auto [tx, h] = start_session(*testkit::runtime(), config(0, "m"), o);
    std::string fed = "SS" + std::string(20, 'q') + "n" + std::string(30, 'q');
    for (char c : fed) {
      const auto v = c == 'S' ? SpeechVerdict::Speech : c == 'n' ? SpeechVerdict::NoVerdict : SpeechVerdict::Silence;
      ASSERT_TRUE(tx.try_send(chunk(c, c == 'S' ? 3000 : 100, v)));
    }
    if (tc.muted) {
      ASSERT_TRUE(tx.try_send(Muted{}));
    }
    ASSERT_TRUE(rec.wait_logs("stt idle drain failed", 1));
    ASSERT_TRUE(rec.wait_logs("stt dormant (idle) — no billing, waiting for sound", 1));
    ASSERT_TRUE(tx.try_send(chunk('W', 3000, SpeechVerdict::Speech)));
    ASSERT_TRUE(wait_conn(first + 1, binaries_at_least(1)));
    tx.close();
    auto r = join(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a previous Soniox session drain failed");

    const auto conns = server.connections();
    ASSERT_EQ(conns.size(), first + 2);
    std::string sent_first, sent_again;
    for (const auto& f : conns[first].frames)
      if (f.kind == SttFrame::Kind::Binary) sent_first += f.data.at(0);
    for (const auto& f : conns[first + 1].frames)
      if (f.kind == SttFrame::Kind::Binary) sent_again += f.data.at(0);
    EXPECT_EQ(sent_first, fed);
    // The two words with the half second after them, the chunk without a verdict with the half
    // second around it, then the chunk that woke the session.
    EXPECT_EQ(sent_again, "SS" + std::string(5, 'q') + std::string(5, 'q') + "n" + std::string(5, 'q') + "W");
  }
}

}  // namespace
}  // namespace tulor::stt::testing

// Pure pieces of the speech-to-text session: addresses, environment numbers, frames, markers,
// fingerprints and diagnostics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/websocket.hpp"
#include "stt/diagnostics.hpp"
#include "stt/protocol.hpp"
#include "stt/session.hpp"
#include "stt/usage.hpp"
#include "root/environment.hpp"

namespace tulor::stt {
namespace {

using namespace std::chrono_literals;

// Checks how the scheme is chosen: http becomes ws, https becomes wss, and a base with no
// recognised scheme gets wss. The match is case-sensitive, so an upper-case prefix is treated as
// part of a bare host. Channel 0 is sent as M, while 1 and 2 both give K.
TEST(WsUrl, BuiltFromBaseUrl) {
  struct Case {
    const char* base;
    std::uint8_t channel;
    std::optional<std::string> meeting;
    const char* want;
  };
  // Outer spaces and any run of trailing slashes are dropped before the path is appended. In the
  // meeting id, letters and - . _ ~ stay as they are, and everything else is percent-encoded byte
  // by byte, so the one Cyrillic letter becomes two escapes, %D0%B6.
  const Case cases[] = {
      {"http://127.0.0.1:8080/", 0, std::nullopt, "ws://127.0.0.1:8080/api/stt?speaker=M"},
      {"  https://api.example.org///  ", 1, std::nullopt, "wss://api.example.org/api/stt?speaker=K"},
      {"api.example.org", 1, std::nullopt, "wss://api.example.org/api/stt?speaker=K"},
      {"HTTP://x", 2, std::nullopt, "wss://HTTP://x/api/stt?speaker=K"},
      {"http://h", 0, std::string("a-b.c_d~e f/ж"), "ws://h/api/stt?speaker=M&meeting_id=a-b.c_d~e%20f%2F%D0%B6"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_ws_url(c.base, c.channel, c.meeting), c.want) << c.base;
}

TEST(WsUrl, Parse) {
  auto u = ws::parse_url("ws://127.0.0.1:8080/api/stt?speaker=M");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->tls);
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, "8080");
  EXPECT_EQ(u->host_header, "127.0.0.1:8080");
  EXPECT_EQ(u->target, "/api/stt?speaker=M");
  u = ws::parse_url("wss://api.example.org/api/stt?speaker=K");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->tls);
  EXPECT_EQ(u->port, "443");
  // The default port is filled in for connecting but left out of the Host header; the explicit
  // 8080 above appears in both.
  EXPECT_EQ(u->host_header, "api.example.org");
  u = ws::parse_url("ws://[::1]:9/x");
  ASSERT_TRUE(u);
  // IPv6 brackets are stripped from the host used to connect but kept in the header, where they
  // separate the address from the port.
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->host_header, "[::1]:9");
  // Refused in turn: an empty host, a port above 65535, a non-numeric port, a scheme other than ws
  // or wss, user info before the host, and a space in the host.
  for (const char* bad : {"wss:///api/stt", "ws://h:99999/", "ws://h:x/", "http://h/", "wss://us@h/", "ws://h /x"})
    EXPECT_FALSE(ws::parse_url(bad)) << bad;
}

TEST(WsUrl, HeaderValues) {
  EXPECT_TRUE(ws::valid_header_value("Bearer abc.def-ghi\t"));
  // A line break inside a value would let it start a header of its own, so CR and LF are refused,
  // while a tab is accepted.
  EXPECT_FALSE(ws::valid_header_value("a\r\nX-Evil: 1"));
  EXPECT_FALSE(ws::valid_header_value("ключ"));
}

TEST(Tuning, EnvNumbers) {
  struct Case {
    const char* value;
    std::int16_t want;
  };
  // Surrounding spaces and a plus sign are tolerated. A number that parses but exceeds the 16-bit
  // range is clamped, 40000 to 32767, whereas a negative, empty, non-numeric or unparsably long
  // value falls back to the default 600.
  const Case cases[] = {{" +700 ", 700}, {"-5", 600}, {"abc", 600}, {"", 600}, {"40000", 32767},
                        {"99999999999999999999999", 600}};
  for (const auto& c : cases) {
    ::setenv("SONIOX_RESUME_PEAK", c.value, 1);
    const auto s = root::stt_settings_from_env();
    EXPECT_EQ(s.microphone.resume_peak, c.want) << c.value;
    EXPECT_EQ(s.system_sound.resume_peak, c.want) << c.value;
  }
  // The environment belongs to the whole process and the loop leaves its last value set, so the
  // variables must be cleared before the defaults can be read.
  for (const char* name : {"SONIOX_RESUME_PEAK", "SONIOX_IDLE_CLOSE_MS", "SONIOX_IDLE_CLOSE_MS_M", "SONIOX_FAILSAFE_FINALIZE_MS"})
    ::unsetenv(name);
  const auto defaults = root::stt_settings_from_env();
  EXPECT_EQ(defaults.for_channel(0).idle_close, 12000ms);
  EXPECT_EQ(defaults.for_channel(1).idle_close, 60000ms);
  EXPECT_EQ(defaults.for_channel(1).resume_peak_hard, 8000);
  EXPECT_EQ(defaults.for_channel(0).failsafe_finalize, 4000ms);
  ::setenv("SONIOX_IDLE_CLOSE_MS", "2500", 1);
  ::setenv("SONIOX_FAILSAFE_FINALIZE_MS", "0", 1);
  const auto set = root::stt_settings_from_env();
  // The general idle variable changes channel 1 only; channel 0 keeps its 12 s. The failsafe
  // variable reaches both channels, and its 0 is kept as a real setting instead of falling back to
  // 4000 ms.
  EXPECT_EQ(set.for_channel(1).idle_close, 2500ms);
  EXPECT_EQ(set.for_channel(0).idle_close, 12000ms);
  EXPECT_EQ(set.for_channel(0).failsafe_finalize, 0ms);
  EXPECT_EQ(set.for_channel(1).failsafe_finalize, 0ms);
  ::unsetenv("SONIOX_IDLE_CLOSE_MS");
  ::unsetenv("SONIOX_FAILSAFE_FINALIZE_MS");
}

// Each delay is recorded before it is advanced, so the list starts at 500. Doubling 8000 would
// give 16000, which is cut to 15000, and the value then stays at that ceiling.
TEST(Backoff, DoublesUpToFifteenSeconds) {
  std::vector<long> seq;
  auto d = 500ms;
  for (int i = 0; i < 7; ++i) {
    seq.push_back(static_cast<long>(d.count()));
    d = next_backoff(d);
  }
  EXPECT_EQ(seq, (std::vector<long>{500, 1000, 2000, 4000, 8000, 15000, 15000}));
}

// Fixed 64-bit results pin the hash itself. The other fingerprint tests compare two computed
// values, so they could still pass if the algorithm changed.
TEST(Fingerprint, SipHash13Vectors) {
  // Reference values of SipHash-1-3 with zero keys.
  EXPECT_EQ(siphash13("a"), 4644417185603328019ULL);
  EXPECT_EQ(siphash13("abc"), 13851880170939887858ULL);
  EXPECT_EQ(siphash13("hello world, 12345"), 17718839167268708874ULL);
  EXPECT_EQ(siphash13("Привет"), 6760107356713887382ULL);
}

TEST(Fingerprint, CountsWordsOnly) {
  auto fp = [](const char* t) { return token_text_fingerprint(OJson::parse(t)); };
  // Each word is followed by a 0x1f separator. The literal is split because the c after \x1f is a
  // hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(fp(R"([{"text":"ab"},{"text":"c"}])"), siphash13("ab\x1f" "c\x1f"));
  // Without the separator both lists would hash the same bytes, "abc", and a moved word boundary
  // would go unnoticed.
  EXPECT_NE(fp(R"([{"text":"ab"},{"text":"c"}])"), fp(R"([{"text":"a"},{"text":"bc"}])"));
  // Markers, empty texts, non-object entries and objects without a text add nothing to the hash,
  // not even a separator.
  EXPECT_EQ(fp(R"([{"text":"ab"},{"text":"<end>"},{"text":""},7,{"x":1}])"), fp(R"([{"text":"ab"}])"));
  EXPECT_EQ(fp("[]"), siphash13(""));
  EXPECT_EQ(fp("null"), siphash13(""));
}

TEST(Markers, PendingFollowsTheLastCountingToken) {
  const auto t0 = Clock::now();
  struct Case {
    const char* tokens;
    bool pending;
  };
  // A word sets pending and an end marker clears it, so order decides. Empty or missing texts
  // count as neither, which is why the third case still follows its word.
  const Case cases[] = {{R"([{"text":"w"},{"text":"<end>"}])", false},
                        {R"([{"text":"<end>"},{"text":"w"}])", true},
                        {R"([{"text":"w"},{"text":""},{"nope":1}])", true},
                        {"[]", false}};
  for (const auto& c : cases) {
    // A fresh state for each case keeps pending from carrying over into the empty list, which
    // changes nothing by itself.
    FinalizeState s(4000ms, t0);
    s.apply_markers(OJson::parse(c.tokens), t0);
    EXPECT_EQ(s.pending, c.pending) << c.tokens;
    EXPECT_EQ(s.pending_since.has_value(), c.pending) << c.tokens;
  }
  // "<end>" keeps an outstanding finalize; "<fin>" clears it.
  FinalizeState s(4000ms, t0);
  // The last finalize is dated ten seconds before creation, so a new state already looks that old
  // to any check of elapsed time.
  EXPECT_EQ(s.last_finalize_at, t0 - 10s);
  s.finalize_sent = true;
  s.apply_markers(OJson::parse(R"([{"text":"<end>"}])"), t0);
  EXPECT_TRUE(s.finalize_sent);
  s.apply_markers(OJson::parse(R"([{"text":"<fin>"}])"), t0);
  EXPECT_FALSE(s.finalize_sent);
}

// Times are passed in, so no real waiting is needed, and each call uses a different offset so that
// a wrong update would show. Only a change in the fingerprinted words moves the timestamp.
TEST(Markers, TokenChangeTime) {
  const auto t0 = Clock::now();
  FinalizeState s(4000ms, t0);
  s.on_tokens(OJson::parse(R"([{"text":"a"}])"), t0 + 1s);
  EXPECT_EQ(s.last_token_change_at, t0 + 1s);
  s.on_tokens(OJson::parse(R"([{"text":"a","is_final":true}])"), t0 + 2s);  // same words
  EXPECT_EQ(s.last_token_change_at, t0 + 1s);
  s.on_tokens(OJson::parse(R"([{"text":"a"},{"text":"<end>"}])"), t0 + 3s);  // only a marker added
  EXPECT_EQ(s.last_token_change_at, t0 + 1s);
  s.on_tokens(OJson::parse(R"([{"text":"a"},{"text":"b"}])"), t0 + 4s);
  EXPECT_EQ(s.last_token_change_at, t0 + 4s);
}

TEST(Frames, Decoding) {
  auto f = parse_server_frame(R"({"type":"soniox","final_audio_proc_ms":5,"total_audio_proc_ms":"9"})");
  auto* s = std::get_if<SonioxFrame>(&f);
  ASSERT_TRUE(s);
  // A missing token list becomes an empty array, so later code can iterate without a null check.
  // The quoted "9" is not converted and reads as 0.
  EXPECT_EQ(s->tokens, OJson::array());
  EXPECT_EQ(s->final_audio_proc_ms, 5u);
  EXPECT_EQ(s->total_audio_proc_ms, 0u);
  // A negative, fractional or quoted code becomes 0 and a non-string message becomes empty, but
  // the frame still counts as an error.
  for (const char* code : {"-1", "1.5", "\"3\""}) {
    auto e = parse_server_frame(std::string(R"({"type":"error","error_message":4,"error_code":)") + code + "}");
    ASSERT_TRUE(std::holds_alternative<ErrorFrame>(e));
    EXPECT_EQ(std::get<ErrorFrame>(e).error_code, 0u) << code;
    EXPECT_EQ(std::get<ErrorFrame>(e).error_message, "");
  }
  EXPECT_TRUE(std::holds_alternative<FinishedFrame>(parse_server_frame(R"({"type":"finished"})")));
  EXPECT_TRUE(std::holds_alternative<PersistErrorFrame>(parse_server_frame(R"({"type":"persist_error"})")));
  // Well-formed JSON that is not an object, or whose type is missing, not a string or unknown, is
  // ignored; it is kept apart from text that fails to parse.
  for (const char* ign : {R"([1])", R"("soniox")", R"({"type":1})", R"({"kind":"soniox"})", R"({"type":"other"})"})
    EXPECT_TRUE(std::holds_alternative<IgnoredFrame>(parse_server_frame(ign))) << ign;
  // The input is cut off inside a spoken word. Parser messages can quote the text near the
  // failure, so the stored error must not carry transcript content.
  auto bad = parse_server_frame(R"({"type":"soniox","tokens":[{"text":"SECRETWORD)");
  ASSERT_TRUE(std::holds_alternative<BadJsonFrame>(bad));
  EXPECT_EQ(std::get<BadJsonFrame>(bad).error.find("SECRETWORD"), std::string::npos);
}

TEST(Frames, DeltaForms) {
  SonioxFrame f;
  f.tokens = OJson::parse(R"([{"text":"x","confidence":0.5,"a":1}])");
  f.final_audio_proc_ms = 3;
  f.total_audio_proc_ms = 4;
  // Comparing the dumped text also pins key order: "a" stays after "confidence", which a JSON type
  // that sorts its keys would swap.
  EXPECT_EQ(tokens_delta("K", 2, f).dump(),
            R"({"channel":"K","session_seq":2,"tokens":[{"text":"x","confidence":0.5,"a":1}],"final_audio_proc_ms":3,"total_audio_proc_ms":4})");
}

// ---- diagnostics ---------------------------------------------------------------------------------

TEST(Diagnostics, Percentile) {
  std::vector<std::uint64_t> v{10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
  // The input is unsorted. Over ten sorted values the position is rounded down: 95% of the last
  // index 9 is 8.55, so index 8 is taken, which holds 9.
  EXPECT_EQ(percentile_u64(v, 50), 5u);
  EXPECT_EQ(percentile_u64(v, 95), 9u);
  EXPECT_EQ(percentile_u64({}, 50), 0u);
  EXPECT_EQ(percentile_u64({7}, 95), 7u);
}

TEST(Diagnostics, Segments) {
  SessionDiagnostics d;
  auto rec = [&](std::uint8_t ch, const char* toks, std::uint64_t f = 0, std::uint64_t t = 0) {
    d.record_transcript_frame(ch, OJson::parse(toks), f, t);
  };
  // The same final token in two frames counts once; "<end>" closes; a second "<end>" adds nothing.
  rec(0, R"([{"text":"a","is_final":true,"start_ms":100,"end_ms":200}])", 1200, 1500);
  rec(0, R"([{"text":"a","is_final":true,"start_ms":100,"end_ms":900},{"text":"b","is_final":true,"start_ms":300,"end_ms":400}])",
      0, 1500);
  rec(0, R"([{"text":"<end>"},{"text":"<end>"}])", 1600, 1500);
  // The span runs from 100 to 400. Had the repeated "a" counted, its new end of 900 would have
  // stretched it to 800.
  EXPECT_EQ(d.segment_durations, (std::vector<std::uint64_t>{300}));
  // The one lag is 1500 - 1200 from the first frame; a final position of 0, or one past the total,
  // adds none.
  EXPECT_EQ(d.finalization_lags, (std::vector<std::uint64_t>{300}));
  // Non-final tokens do nothing; a final token without end_ms has length 0.
  rec(0, R"([{"text":"c","start_ms":1000,"end_ms":1100},{"text":"d","is_final":true,"start_ms":500}])");
  d.close_segment();
  EXPECT_EQ(d.segment_durations, (std::vector<std::uint64_t>{300, 0}));
  // Channel "M" never tracks speakers.
  rec(0, R"([{"text":"e","is_final":true,"start_ms":2000,"speaker":"1"},{"text":"f","is_final":true,"start_ms":2100,"speaker":"2"}])");
  EXPECT_EQ(d.speakers.size(), 0u);
  EXPECT_EQ(d.speaker_transitions, 0u);
}

TEST(Diagnostics, SpeakersOnSystemSound) {
  SessionDiagnostics d;
  d.record_transcript_frame(1, OJson::parse(R"([
    {"text":"a","is_final":true,"start_ms":0,"end_ms":50,"speaker":"1"},
    {"text":"b","is_final":true,"start_ms":100,"end_ms":150,"speaker":"1"},
    {"text":"c","is_final":true,"start_ms":200,"end_ms":260,"speaker":"0"},
    {"text":"d","is_final":true,"start_ms":300,"end_ms":350,"speaker":"2"},
    {"text":"e","is_final":true,"start_ms":400,"end_ms":420},
    {"text":"f","is_final":true,"start_ms":500,"end_ms":510,"speaker":"1"},
    {"text":"b","is_final":true,"start_ms":100,"end_ms":150,"speaker":"9"}])"),
                            0, 0);
  // Speakers 1 and 2 are counted. Speaker "0" and a missing speaker are not, and the repeated "b"
  // is dropped before its speaker 9 is seen.
  EXPECT_EQ(d.speakers.size(), 2u);
  // The changes are 1 to 2 and 2 to 1; the unlabelled token between them does not break the
  // sequence.
  EXPECT_EQ(d.speaker_transitions, 2u);
  d.close_segment();
  // A speaker change closes the segment: 0 to 260 including the "0" token, 300 to 420 including
  // the unlabelled one, then 500 to 510, which stays open until close_segment.
  EXPECT_EQ(d.segment_durations, (std::vector<std::uint64_t>{260, 120, 10}));
}

// ---- usage -----------------------------------------------------------------------------------------

TEST(Usage, BodyAndUrl) {
  UsageReport r;
  r.speaker = "K";
  r.ts_ms = 1700000000123;
  for (auto [secs, usd] : {std::pair{30.0, 0.001}, {60.0, 0.002}, {3600.0, 0.12}}) {
    auto rep = make_usage_report("K", secs);
    EXPECT_DOUBLE_EQ(rep.usd, usd);
    // Exact equality holds only if the code divides by 3600 before multiplying by the hourly rate;
    // another order may round differently.
    EXPECT_EQ(rep.usd, secs / 3600.0 * 0.12);
  }
  r.seconds = 1.5;
  r.usd = 1.5 / 3600.0 * 0.12;
  EXPECT_EQ(usage_body(r),
            R"({"seconds":1.5,"speaker":"K","ts_ms":1700000000123,"usd":)" + Json(r.usd).dump() + "}");
  // JSON has no infinity or NaN, so both are written as null and the body stays parseable.
  r.seconds = std::numeric_limits<double>::infinity();
  r.usd = std::nan("");
  EXPECT_EQ(usage_body(r), R"({"seconds":null,"speaker":"K","ts_ms":1700000000123,"usd":null})");
  EXPECT_EQ(usage_url("http://h:1///"), "http://h:1/api/usage");
  EXPECT_EQ(usage_url("http://h:1"), "http://h:1/api/usage");
  // A clock set before the epoch gives 0 rather than wrapping to a huge unsigned number.
  EXPECT_EQ(wall_clock_ms(std::chrono::system_clock::time_point(-5s)), 0u);
  EXPECT_EQ(wall_clock_ms(std::chrono::system_clock::time_point(1500ms)), 1500u);
}

}  // namespace
}  // namespace tulor::stt

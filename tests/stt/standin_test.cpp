// The local stand-in recognizer, driven by a real session.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "fakes/stt_standin.hpp"
#include "harness.hpp"

namespace tulor::stt::testing {
namespace {

std::vector<std::string> texts_of(const Json& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t["text"].get<std::string>() + (t["is_final"].get<bool>() ? "" : "?"));
  return out;
}

TEST_F(SessionFixture, StandinAnswersStretchesOfSound) {
  fakes::HttpServer backend;
  fakes::add_stt_standin(backend);
  ::setenv("TULOR_ASSISTANT_BACKEND_URL", backend.base_url().c_str(), 1);
  auto [tx, h] = start_session(*testkit::runtime(), config(0, "m-1"), fast());
  auto send = [&](char fill, int n) {
    for (int i = 0; i < n; ++i)
      while (!tx.try_send(chunk(fill))) std::this_thread::sleep_for(1ms);
  };
  send('\0', 3);
  send('\x10', 5);  // samples of 4112: sound
  send('\0', 5);    // 500 ms of quiet seals the first stretch
  send('\x10', 2);
  tx.close();  // the open stretch is sealed by the end of input
  ASSERT_TRUE(join(h));
  std::vector<std::vector<std::string>> got;
  for (auto& e : rec.events()) {
    if (e.payload.contains("finished")) {
      got.push_back({"finished"});
      continue;
    }
    got.push_back(texts_of(e.payload["tokens"]));
  }
  const std::vector<std::vector<std::string>> want = {
      {"…?"}, {"фраза 1 (0.5 с)", "<end>"}, {"…?"}, {"фраза 2 (0.2 с)"}, {"finished"}};
  EXPECT_EQ(got, want);
  auto ev = rec.events();
  EXPECT_EQ(ev[1].payload["tokens"][0]["start_ms"], 300);
  EXPECT_EQ(ev[1].payload["tokens"][0]["end_ms"], 800);
  EXPECT_EQ(ev[1].payload["total_audio_proc_ms"], 1200);
}

// What the stand-in keeps: the final words of a meeting's connection, under its channel, stamped
// with when their sound began; a connection without a meeting (dictation) keeps nothing.
TEST_F(SessionFixture, StandinHandsOnTheWordsOfAMeetingOnly) {
  struct Heard {
    std::string meeting, channel, text;
    std::uint64_t ts_ms;
  };
  std::mutex m;
  std::vector<Heard> heard;
  fakes::SttStandinOptions options;
  options.heard = [&](const std::string& meeting, const std::string& channel, const std::string& text, std::uint64_t ts) {
    std::lock_guard lock(m);
    heard.push_back({meeting, channel, text, ts});
  };
  fakes::HttpServer backend;
  fakes::add_stt_standin(backend, options);
  ::setenv("TULOR_ASSISTANT_BACKEND_URL", backend.base_url().c_str(), 1);
  const auto epoch_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = epoch_ms();
  for (auto meeting : {std::optional<std::string>("m-7"), std::optional<std::string>()}) {
    auto [tx, h] = start_session(*testkit::runtime(), config(1, meeting), fast());
    for (char fill : {'\x10', '\x10', '\0', '\0', '\0', '\0', '\0', '\x10'})
      while (!tx.try_send(chunk(fill))) std::this_thread::sleep_for(1ms);
    tx.close();
    ASSERT_TRUE(join(h));
  }
  const std::uint64_t after = epoch_ms();
  std::lock_guard lock(m);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].text, "фраза 1 (0.2 с)");
  EXPECT_EQ(heard[1].text, "фраза 2 (0.1 с)");
  for (const auto& h : heard) {
    EXPECT_EQ(h.meeting, "m-7");
    EXPECT_EQ(h.channel, "K");
  }
  // Stamped from the connection's opening plus where the sound began in its audio.
  EXPECT_GE(heard[0].ts_ms, before);
  EXPECT_LE(heard[0].ts_ms, after);
  EXPECT_EQ(heard[1].ts_ms - heard[0].ts_ms, 700u);
}

}  // namespace
}  // namespace tulor::stt::testing

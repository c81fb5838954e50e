// The local stand-in recognizer, driven by a real session.
#include <gtest/gtest.h>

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
  auto [tx, h] = start_tone_shadow_session(*testkit::runtime(), config(0, "m-1"), fast());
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

}  // namespace
}  // namespace tulor::stt::testing

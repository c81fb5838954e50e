/*
 * Builds a script that turns audio frames into word tokens, with helpers that encode a word as
 * audio and read final words back out of payloads. The script's two callbacks share one heap
 * state, so copies of a script share it too. Audio frames enter a pending queue, where each new
 * one pushes older ones out as final tokens, and the text commands flush what is left.
 */
#include "fakes/stt_recognizer.hpp"

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>

namespace tulor::fakes {

namespace {
struct Heard {
  std::string word;  // empty: silence
  std::uint64_t start_ms;
  std::uint64_t end_ms;
};

struct RecognizerState {
  std::size_t lag;
  std::uint64_t offset_bytes = 0;
  std::deque<Heard> pending;

  static nlohmann::ordered_json token(const Heard& h, bool final) {
    nlohmann::ordered_json t;
    t["text"] = h.word;
    t["is_final"] = final;
    t["start_ms"] = h.start_ms;
    t["end_ms"] = h.end_ms;
    return t;
  }

  // Finalizes the oldest frames down to `keep` pending ones; one "soniox" frame, or none.
  std::vector<SttAction> frame(std::size_t keep, const char* marker = nullptr) {
    // Silent frames take up places in the queue but give no token. With keep at 3, the fourth
    // frame finalizes the first and sends the other three again as provisional.
    nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
    while (pending.size() > keep) {
      if (!pending.front().word.empty()) tokens.push_back(token(pending.front(), true));
      pending.pop_front();
    }
    for (const auto& h : pending)
      if (!h.word.empty()) tokens.push_back(token(h, false));
    if (marker) tokens.push_back(nlohmann::ordered_json{{"text", marker}, {"is_final", true}});
    if (tokens.empty()) return {};
    return {SttAction::tokens(tokens.dump())};
  }
};
}  // namespace

SttScript recognizer_script(std::size_t lag) {
  auto st = std::make_shared<RecognizerState>();
  st->lag = lag;
  SttScript s;
  s.on_audio = [st](std::size_t, const std::string& bytes) {
    // At 32 bytes per ms, a 3200-byte frame that follows 6400 bytes spans 200 to 300 ms.
    const auto start = st->offset_bytes / 32;
    st->offset_bytes += bytes.size();
    st->pending.push_back({std::string(bytes.c_str()), start, st->offset_bytes / 32});
    return st->frame(st->lag);
  };
  s.on_text = [st](const std::string& text) {
    std::vector<SttAction> out;
    if (text == "InputAudioEnd") {
      out = st->frame(0);
      out.push_back(SttAction::finished());
    } else if (text == "finalize") {
      out = st->frame(0, "<fin>");
    }
    return out;
  };
  return s;
}

std::vector<std::uint8_t> word_audio(const std::string& word, std::size_t bytes) {
  // Leaves room for at least one zero after the word, because the recogniser reads up to the first
  // zero byte.
  std::vector<std::uint8_t> pcm(std::max(bytes, word.size() + 1), 0);
  std::copy(word.begin(), word.end(), pcm.begin());
  return pcm;
}

std::vector<std::string> final_words(const std::vector<std::string>& frame_payloads) {
  std::vector<std::string> out;
  for (const auto& raw : frame_payloads) {
    auto j = nlohmann::json::parse(raw, nullptr, false);
    if (!j.is_object() || !j.contains("tokens") || !j["tokens"].is_array()) continue;
    for (const auto& t : j["tokens"]) {
      if (!t.is_object() || !t.value("is_final", false)) continue;
      const auto text = t.value("text", std::string());
      if (text.empty() || text == "<end>" || text == "<fin>") continue;
      out.push_back(text);
    }
  }
  return out;
}

}  // namespace tulor::fakes

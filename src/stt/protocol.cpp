/*
 * Turns the back end's JSON text into typed frames, builds the deltas that go to the pages, and
 * tracks whether token text still waits to be finalized. Parsing reports undecodable text as a
 * frame of its own instead of throwing. The finalize state is fed tokens together with a time: it
 * compares a hash of their text with the previous one to notice a change, then reads the marker
 * tokens to set or clear what is pending.
 */
#include "stt/protocol.hpp"

#include <cstring>

namespace tulor::stt {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  // The word goes into v3 before the round and into v0 after it. SipHash fixes this order, and
  // swapping the two would change the hashes.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

bool is_marker(const std::string& t) { return t == "<end>" || t == "<fin>"; }

// The non-empty `text` of a token object, if any.
const std::string* token_text(const OJson& tok) {
  if (!tok.is_object()) return nullptr;
  auto it = tok.find("text");
  if (it == tok.end() || !it->is_string()) return nullptr;
  const auto& s = it->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

// Missing, negative, fractional and textual values all give 0, so a caller cannot tell them from a
// real 0.
std::uint64_t unsigned_or_zero(const OJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  SipState s;  // keys are 0, so the initial constants stand unchanged
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);  // little-endian host
    s.compress(m);
  }
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below. For 11 bytes the loop takes 8, and this word gets 11 on top and the other 3 bytes at
  // the bottom.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t token_text_fingerprint(const OJson& tokens) {
  std::string fed;
  if (tokens.is_array()) {
    for (const auto& tok : tokens) {
      const std::string* t = token_text(tok);
      // Markers are left out, so a marker that joins otherwise equal tokens does not count as a
      // change of text.
      if (!t || is_marker(*t)) continue;
      fed += *t;
      // The separator keeps token borders in the hash: "ab", "c" and "a", "bc" feed different
      // bytes.
      fed += '\x1f';
    }
  }
  return siphash13(fed);
}

ServerFrame parse_server_frame(std::string_view text) {
  OJson j;
  try {
    j = json::parse_ordered(text);
  } catch (const json::DecodeError& e) {
    // The library's message quotes the offending text; keep only the position.
    const std::string_view what = e.what();
    // A message without this prefix is passed on whole. A prefixed one is replaced by its byte
    // position, where 0 counts as no position.
    if (!what.starts_with("[json.")) return BadJsonFrame{"invalid JSON: " + std::string(what)};
    if (e.byte != 0) return BadJsonFrame{"invalid JSON at byte " + std::to_string(e.byte)};
    return BadJsonFrame{"invalid JSON"};
  } catch (const std::exception&) {
    return BadJsonFrame{"invalid JSON"};
  }
  if (!j.is_object()) return IgnoredFrame{};
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return IgnoredFrame{};
  const auto& type = t->get_ref<const std::string&>();
  if (type == "soniox") {
    SonioxFrame f;
    auto tk = j.find("tokens");
    // Just a missing key becomes an empty array; a present value keeps whatever JSON type it has,
    // which is why the code that walks tokens checks is_array first.
    f.tokens = tk == j.end() ? OJson::array() : std::move(*tk);
    f.final_audio_proc_ms = unsigned_or_zero(j, "final_audio_proc_ms");
    f.total_audio_proc_ms = unsigned_or_zero(j, "total_audio_proc_ms");
    return f;
  }
  if (type == "finished") return FinishedFrame{};
  if (type == "error") {
    ErrorFrame f;
    f.error_code = unsigned_or_zero(j, "error_code");
    auto m = j.find("error_message");
    if (m != j.end() && m->is_string()) f.error_message = m->get<std::string>();
    return f;
  }
  if (type == "persist_error") return PersistErrorFrame{};
  // An unknown type is ignored, not reported as bad JSON, so a new kind of frame does not look
  // like an error.
  return IgnoredFrame{};
}

OJson tokens_delta(const char* letter, std::uint64_t session_seq, const SonioxFrame& f) {
  OJson o = OJson::object();
  o["channel"] = letter;
  o["session_seq"] = session_seq;
  o["tokens"] = f.tokens;
  o["final_audio_proc_ms"] = f.final_audio_proc_ms;
  o["total_audio_proc_ms"] = f.total_audio_proc_ms;
  return o;
}

namespace {
// A delta without tokens: how the session's end and its errors reach the pages.
OJson tokenless_delta(const char* letter, std::uint64_t session_seq) {
  // Carries the same keys as tokens_delta, so a page can read both alike; the callers add the
  // finished flag or the error fields.
  OJson o = OJson::object();
  o["channel"] = letter;
  o["session_seq"] = session_seq;
  o["tokens"] = OJson::array();
  o["final_audio_proc_ms"] = 0;
  o["total_audio_proc_ms"] = 0;
  return o;
}
}  // namespace

OJson finished_delta(const char* letter, std::uint64_t session_seq) {
  OJson o = tokenless_delta(letter, session_seq);
  o["finished"] = true;
  return o;
}

OJson error_delta(const char* letter, std::uint64_t session_seq, const ErrorFrame& f) {
  OJson o = tokenless_delta(letter, session_seq);
  o["error_code"] = f.error_code;
  o["error_message"] = f.error_message;
  return o;
}

void FinalizeState::on_tokens(const OJson& tokens, Clock::time_point now) {
  const auto fp = token_text_fingerprint(tokens);
  // The time moves only when the text differs: a change at 2 s followed by the same tokens at 5 s
  // leaves it at 2 s. The first call counts as a change.
  if (!last_fingerprint || *last_fingerprint != fp) {
    last_fingerprint = fp;
    last_token_change_at = now;
  }
  apply_markers(tokens, now);
}

void FinalizeState::apply_markers(const OJson& tokens, Clock::time_point now) {
  if (!tokens.is_array()) return;
  // Order within the frame decides the outcome: "hi", "<fin>" ends with nothing pending, while
  // "<fin>", "hi" ends pending since now.
  for (const auto& tok : tokens) {
    const std::string* t = token_text(tok);
    if (!t) continue;
    if (*t == "<fin>") {
      pending = false;
      finalize_sent = false;
      pending_since.reset();
      stuck_warned = false;
    } else if (*t == "<end>") {
      // Unlike "<fin>", this marker leaves finalize_sent as it was.
      pending = false;
      pending_since.reset();
      stuck_warned = false;
    } else {
      pending = true;
      // Keeps the time of the first waiting text, so further text does not restart the wait.
      if (!pending_since) pending_since = now;
    }
  }
}

}  // namespace tulor::stt

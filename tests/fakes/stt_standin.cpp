/*
 * Answers audio on a websocket with made-up phrases based on loudness alone. Received bytes
 * advance a clock in ms; a loud frame opens or extends a stretch, and a long enough pause or a
 * text command seals it as one final word. Each connection has its own Recognizer, driven by a
 * single coroutine that sends its answer before reading again, so that state needs no lock. A
 * usage route with a fixed reply is added beside it.
 */
#include "fakes/stt_standin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace tulor::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using OJ = nlohmann::ordered_json;

namespace {

// Recognition state of one connection; positions count the audio received on it.
struct Recognizer {
  SttStandinOptions opt;
  std::uint64_t audio_ms = 0;
  std::uint64_t final_ms = 0;
  std::optional<std::uint64_t> stretch_start;
  // End of the last loud frame, so the quiet that follows does not count towards the word's
  // length.
  std::uint64_t last_loud_ms = 0;
  int words = 0;
  bool provisional_sent = false;

  static std::int16_t peak(const std::string& pcm) {
    int p = 0;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
      const auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) |
                                               (static_cast<std::uint8_t>(pcm[i + 1]) << 8));
      p = std::max(p, std::abs(static_cast<int>(s)));
    }
    // A sample of -32768 has magnitude 32768, which does not fit in 16 signed bits, so the peak is
    // capped.
    return static_cast<std::int16_t>(std::min(p, 32767));
  }

  OJ frame(OJ tokens) const {
    OJ f;
    f["type"] = "soniox";
    f["tokens"] = std::move(tokens);
    f["final_audio_proc_ms"] = final_ms;
    f["total_audio_proc_ms"] = audio_ms;
    return f;
  }

  // Needs an open stretch, because it dereferences stretch_start. A first stretch from 1000 to
  // 2500 ms gives "фраза 1 (1.5 с)".
  std::string word_text() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "фраза %d (%.1f с)", words + 1,
                  double(last_loud_ms - *stretch_start) / 1000.0);
    return buf;
  }

  // Where the connection's words go when it belongs to a meeting.
  std::string meeting_id, channel;
  std::uint64_t opened_epoch_ms = 0;

  // Seals the open stretch as one final word, optionally followed by a marker.
  std::optional<OJ> seal(const char* marker) {
    // Without an open stretch, a marker still gives a frame holding the marker alone; with
    // neither, nothing is sent.
    OJ tokens = OJ::array();
    if (stretch_start) {
      OJ w;
      const std::string text = word_text();
      w["text"] = text;
      if (opt.heard && !meeting_id.empty()) opt.heard(meeting_id, channel, text, opened_epoch_ms + *stretch_start);
      w["is_final"] = true;
      w["start_ms"] = *stretch_start;
      w["end_ms"] = last_loud_ms;
      w["confidence"] = 0.9;
      tokens.push_back(w);
      ++words;
      // Everything received so far becomes final, including the quiet after the word, so this can
      // be later than the word's end_ms.
      final_ms = audio_ms;
      stretch_start.reset();
      provisional_sent = false;
    }
    if (marker) tokens.push_back(OJ{{"text", marker}, {"is_final", true}});
    if (tokens.empty()) return std::nullopt;
    return frame(std::move(tokens));
  }

  std::optional<OJ> on_audio(const std::string& pcm) {
    const std::uint64_t dur = pcm.size() / 32;  // 16 kHz, 2 bytes a sample
    const std::uint64_t start = audio_ms;
    audio_ms += dur;
    if (peak(pcm) >= opt.loud_peak) {
      if (!stretch_start) stretch_start = start;
      last_loud_ms = audio_ms;
      // One provisional token per stretch; later loud frames only move its end.
      if (!provisional_sent) {
        provisional_sent = true;
        OJ w;
        w["text"] = "…";
        w["is_final"] = false;
        w["start_ms"] = start;
        w["end_ms"] = audio_ms;
        return frame(OJ::array({w}));
      }
      return std::nullopt;
    }
    // The pause is counted in received audio, not in real time. With pause_ms at 500 and frames of
    // 100 ms, the fifth quiet frame in a row seals the stretch.
    if (stretch_start && audio_ms - last_loud_ms >= opt.pause_ms) return seal("<end>");
    return std::nullopt;
  }
};

// The text is taken by value so that it lives in the coroutine until the write completes.
asio::awaitable<bool> send_frame(websocket::stream<beast::tcp_stream>& ws, std::string text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
  co_return !ec;
}

asio::awaitable<void> serve(beast::tcp_stream stream, beast::http::request<beast::http::string_body> req,
                            SttStandinOptions opt) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  auto [aec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
  if (aec) co_return;
  Recognizer rec;
  rec.opt = std::move(opt);
  const std::string target(req.target());
  // Filled in just far enough to use its query parser. A missing meeting_id becomes empty, which
  // keeps seal from calling heard.
  RecordedRequest query;
  if (const auto q = target.find('?'); q != std::string::npos) query.query = target.substr(q + 1);
  rec.meeting_id = query.query_param("meeting_id").value_or("");
  rec.channel = query.query_param("speaker").value_or("");
  rec.opened_epoch_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  while (true) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, as_tuple(use_awaitable));
    if (ec) co_return;
    const std::string data = beast::buffers_to_string(buf.data());
    std::optional<OJ> out;
    bool finish = false;
    if (!ws.got_text()) {
      out = rec.on_audio(data);
    } else if (data == "finalize") {
      out = rec.seal("<fin>");
    } else if (data == "InputAudioEnd") {
      out = rec.seal(nullptr);
      finish = true;
    }
    if (out && !co_await send_frame(ws, out->dump())) co_return;
    // The loop goes on after "finished", so the connection stays open until the client closes it
    // or a read fails.
    if (finish && !co_await send_frame(ws, R"({"type":"finished"})")) co_return;
  }
}

}  // namespace

void add_stt_standin(HttpServer& server, SttStandinOptions options) {
  // The handler keeps a copy of the options and passes another to each connection, so the caller's
  // object need not outlive this call.
  server.on_upgrade("/api/stt", [options](beast::tcp_stream s, beast::http::request<beast::http::string_body> r) {
    return serve(std::move(s), std::move(r), options);
  });
  server.route("POST", "/api/usage", [](const RecordedRequest&) { return Reply::json(200, R"({"ok":true})"); });
}

}  // namespace tulor::fakes

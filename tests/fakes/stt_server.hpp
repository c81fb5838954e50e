#pragma once
// A scriptable speech-to-text back end on 127.0.0.1: the websocket "/api/stt" plus every HTTP route
// of the underlying HttpServer (tests add "/api/usage" there). Each accepted connection takes the
// next script from a queue (or the default script): how to answer the upgrade, what to send at
// once, and how to answer the client's frames. Every frame received is recorded per connection.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace tulor::fakes {

/// One step the server takes on a connection.
struct SttAction {
  enum class Kind { Text, Binary, Close, Drop, Reset, Wait, Ping };
  Kind kind = Kind::Text;
  std::string payload;
  std::chrono::milliseconds delay{0};

  static SttAction text(std::string t);
  /// {"type":"soniox","tokens":[...],...} with the given tokens (a JSON array text).
  static SttAction tokens(std::string tokens_json, std::uint64_t final_ms = 0, std::uint64_t total_ms = 0);
  /// Plain final words, one token each, starting at `start_ms`, 100 ms apart.
  static SttAction words(const std::vector<std::string>& words, std::uint64_t start_ms = 0, bool final = true);
  static SttAction finished();
  static SttAction error(std::uint64_t code, std::string message);
  static SttAction persist_error();
  static SttAction bad_json();
  static SttAction close();  // a close frame
  static SttAction drop();   // cut the TCP connection without a close frame
  static SttAction reset();  // abort the TCP connection (a reset, as a crashed back end gives)
  static SttAction wait(std::chrono::milliseconds d);
  static SttAction ping();
};

struct SttFrame {
  enum class Kind { Text, Binary, Ping, Close };
  Kind kind;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

struct SttScript {
  enum class Handshake {
    Accept,
    Refuse,  // answer the upgrade with `refuse_status` (403 unless set)
    Hang,    // read the upgrade and never answer
  };
  Handshake handshake = Handshake::Accept;
  std::vector<SttAction> on_open;           // right after the upgrade
  std::vector<SttAction> on_input_end = {SttAction::finished()};  // answer to "InputAudioEnd"
  std::vector<SttAction> on_finalize = {SttAction::tokens(R"([{"text":"<fin>","is_final":true}])")};
  /// Answer to each binary frame (index within the connection, bytes); may be empty.
  std::function<std::vector<SttAction>(std::size_t index, const std::string& bytes)> on_audio;
  /// False: audio frames are recorded without their bytes (long runs).
  bool keep_audio = true;
  int refuse_status = 403;
  /// When set, answers every text frame instead of on_input_end / on_finalize.
  std::function<std::vector<SttAction>(const std::string& text)> on_text;
  /// When set and true for a frame just recorded, the server stops reading the connection for
  /// `stall_for` (a congested link, or a peer that does not answer the close).
  std::function<bool(const SttFrame& frame)> stop_reading_after;
  std::chrono::milliseconds stall_for{std::chrono::seconds(3)};
  /// When set, the socket's receive buffer in bytes (small values congest the link sooner).
  std::optional<int> receive_buffer;
};

struct SttConnection {
  RecordedRequest request;
  bool accepted = false;
  std::vector<SttFrame> frames;
  bool ended = false;  // the client went away (close frame or transport end)
  std::chrono::steady_clock::time_point opened_at;

  std::size_t count(SttFrame::Kind k) const;
  std::vector<std::string> texts() const;
  /// Every binary frame's bytes, concatenated.
  std::string audio() const;
};

class SttServer {
 public:
  SttServer();
  ~SttServer();

  HttpServer& http() { return *http_; }
  std::string base_url() const { return http_->base_url(); }

  /// Scripts for the next connections, in order; later ones use the default script.
  void push_script(SttScript s);
  void set_default_script(SttScript s);
  /// Runs `action` on connection `index` (0-based, in accept order) now.
  bool act(std::size_t index, SttAction action);

  std::vector<SttConnection> connections() const;
  std::size_t connection_count() const;
  /// Waits until `pred(connections)` holds.
  bool wait_until(const std::function<bool(const std::vector<SttConnection>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace tulor::fakes

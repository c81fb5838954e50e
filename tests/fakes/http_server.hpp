#pragma once
// A scriptable HTTP server on 127.0.0.1 for tests and the local stand-in back end. Routes map a
// method and path to a handler that returns a Reply: a status with headers and body, optionally
// delayed, streamed in timed pieces, held open, or cut off without an answer. Every request is
// recorded. The server runs on its own thread and stops in its destructor.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tulor::fakes {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // without '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  /// Value of a query parameter (percent-decoded), if present.
  std::optional<std::string> query_param(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is written

  // Streaming: when non-empty, the body is sent chunked, piece by piece, each after its delay.
  struct Piece {
    std::chrono::milliseconds delay{0};
    std::string bytes;
  };
  std::vector<Piece> pieces;
  bool hold_open = false;       // after the pieces, keep the connection open until the server stops
  bool drop = false;            // close the connection without answering
  bool drop_after_pieces = false;  // cut the connection mid-stream (no final chunk)

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body);
  static Reply dropped();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpServer {
 public:
  /// port 0 picks a free port.
  explicit HttpServer(std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  /// Route by method ("*" for any) and exact path; a path ending in "*" matches a prefix.
  void route(std::string method, std::string path, Handler handler);
  /// Handler for everything unrouted (default: 404).
  void fallback(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();
  /// Waits until at least `n` requests to `path` (empty: any path) were recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout, std::string_view path = {}) const;
  /// Connections accepted so far.
  std::size_t connections() const;
  /// Connections that have ended (closed by either side), and a wait for their number.
  std::size_t closed_connections() const;
  bool wait_for_closed_connections(std::size_t n, std::chrono::milliseconds timeout) const;

  /// For websocket-capable extensions: a raw connection hook that takes over upgrade requests.
  /// The hook gets the stream and the upgrade request (already recorded) and owns the connection.
  using UpgradeHook = std::function<boost::asio::awaitable<void>(
      boost::beast::tcp_stream, boost::beast::http::request<boost::beast::http::string_body>)>;
  void on_upgrade(std::string path, UpgradeHook hook);

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tulor::fakes

#pragma once
// HTTP over libcurl. A Client owns a connection cache shared by its requests; `perform` is blocking
// and runs on the blocking pool (`perform_async`). TLS verifies the peer and host name against the
// system CA store; no proxy is used; nothing of the transfer (headers, verbose traces) is logged.
// A failure after the reply's status line arrived (the body broke off or timed out) carries that
// status, so callers can tell "could not send" from "could not read the body".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tulor::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::vector<MultipartPart> multipart;  // non-empty: a multipart/form-data body (body ignored)
  std::optional<std::chrono::milliseconds> timeout;  // whole request; default: the client's
  /// A request the server must see at most once (a refresh with rotating tokens, a code exchange):
  /// it goes out on a new connection that is closed afterwards, so the transport never re-sends it
  /// after a pooled connection turns out dead.
  bool one_shot = false;
};

struct Response {
  long status = 0;
  Headers headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct Error {
  enum class Kind { Connect, Timeout, Network, Aborted, InvalidUrl };
  Kind kind;
  std::string message;
  long status = 0;  // non-zero: the reply's status had arrived when the transfer failed
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};          // whole request
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::seconds pool_idle_timeout{90};
  std::string user_agent = "tulor-assistant";  // empty: no User-Agent header
  long max_idle_connections = 0;                // 0: libcurl's default cache size
};

/// Streaming hooks: `on_data` gets each received piece of the body (return false to abort);
/// `should_abort` is polled during the transfer.
struct StreamHooks {
  std::function<bool(long status, const Headers& headers)> on_headers;
  std::function<bool(std::string_view piece)> on_data;
  std::function<bool()> should_abort;
  /// The protocol of each status line received ("HTTP/1.1", "HTTP/2").
  std::function<void(std::string_view version)> on_version;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response, Error> perform(const Request& req, const StreamHooks* hooks = nullptr);
  awaitable<Result<Response, Error>> perform_async(Request req);
  const ClientOptions& options() const { return options_; }

 private:
  struct Impl;
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

std::string error_text(const Error& e);

/// "404 Not Found": the code, a blank and its standard reason phrase (the code alone when unknown).
std::string status_text(long status);

}  // namespace tulor::http

#pragma once
// Websocket client over Boost.Beast on the caller's runtime. "wss" runs over TLS that verifies the
// peer's certificate against the system store and the host name (with SNI); "ws" is plain TCP, used
// by the local stand-in back end and the tests. Every step is bounded: name lookup, TCP connect and
// TLS handshake by `connect`, the upgrade by `handshake`, each write by `write`, the close by `close`.
// One read and one write may be outstanding at a time; writes are serialised, so callers on several
// coroutines never interleave frames.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tulor::ws {

/// A parsed websocket address.
struct Url {
  bool tls = false;
  std::string host;         // without brackets for IPv6
  std::string port;         // always set ("80"/"443" by default)
  std::string target;       // path and query, at least "/"
  std::string host_header;  // "host" or "host:port" when the port is not the scheme's default
};

/// Parses "ws://" or "wss://" addresses; any other form fails with a short reason.
Result<Url, std::string> parse_url(std::string_view url);

/// True when `value` may be sent as an HTTP header value (visible ASCII, space and tab).
bool valid_header_value(std::string_view value);

struct Timeouts {
  std::chrono::milliseconds connect{10000};    // name lookup + TCP connect + TLS handshake
  std::chrono::milliseconds handshake{10000};  // the HTTP upgrade
  std::chrono::milliseconds write{10000};      // one frame
  std::chrono::milliseconds close{3000};       // close frame and its answer
};

/// The TLS settings of "wss" connections: the system's trusted roots, the peer's certificate and
/// host name verified, TLS 1.2 or newer. The roots are read on the first "wss" connection made with
/// it; a caller that opens many connections (a session that reconnects, the sessions of a meeting)
/// makes one and shares it. Safe to share between threads.
class TlsContext;
std::shared_ptr<TlsContext> make_tls_context();

enum class MessageKind {
  Text,
  Binary,
  Closed,  // the peer sent a close frame (the close handshake is done)
  Ended,   // the stream ended without a close frame
  Error,   // a receive error; `data` holds its description
};

struct Message {
  MessageKind kind;
  std::string data;
};

class Connection {
 public:
  virtual ~Connection() = default;

  /// Opens a connection on the calling coroutine's executor (a strand). `headers` are added to the
  /// upgrade request in order; "wss" uses `tls` (null: one made for this connection). Fails with a
  /// description of the step that failed.
  static awaitable<Result<std::shared_ptr<Connection>, std::string>> open(
      const Url& url, std::vector<std::pair<std::string, std::string>> headers, Timeouts timeouts = {},
      std::shared_ptr<TlsContext> tls = nullptr);

  virtual awaitable<Result<void, std::string>> send_text(std::string_view text) = 0;
  virtual awaitable<Result<void, std::string>> send_binary(const void* data, std::size_t size) = 0;
  virtual awaitable<Result<void, std::string>> ping() = 0;
  /// The next message. After Closed, Ended or Error every later read gives Ended or Error.
  virtual awaitable<Message> read() = 0;
  /// Sends a close frame and waits (bounded) for the answer; failures are ignored.
  virtual awaitable<void> close() = 0;
  /// Drops the transport at once, without a close frame; pending operations fail.
  virtual void abort() = 0;
  virtual asio::any_io_executor executor() const = 0;
};

}  // namespace tulor::ws

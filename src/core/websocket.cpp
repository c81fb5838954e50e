/*
 * Opens websocket connections over plain TCP or TLS and carries messages on them.
 * Connection::open() resolves the name, connects, does the TLS handshake for "wss" and then the
 * HTTP upgrade, and hands out a ConnectionImpl only when all of it succeeded. From then on writes,
 * pings and the close take turns on one lock, while read() runs beside them without it. Time
 * limits work by closing the socket or cancelling the lookup, so a timed-out write, ping or close
 * also ends the connection.
 */
#include "core/websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <mutex>
#include <optional>

#include "core/async_mutex.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace tulor::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;

Result<Url, std::string> parse_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) {
    // Matches the exact reason text of url::parse, so the two must change together.
    if (parsed.error() == "missing scheme") return unexpected(std::string("unsupported scheme (expected ws:// or wss://)"));
    return unexpected(parsed.error());
  }
  const url::Url& p = *parsed;
  if (p.scheme != "ws" && p.scheme != "wss") return unexpected(std::string("unsupported scheme (expected ws:// or wss://)"));
  if (p.userinfo) return unexpected(std::string("user info in URL is not supported"));
  Url u;
  u.tls = p.scheme == "wss";
  u.host = p.host;
  // The dereference needs a scheme with a default port, which the check for "ws" and "wss" above
  // guarantees.
  u.port = std::to_string(*p.port_or_default());
  u.target = p.target();
  u.host_header = p.host_header();
  return u;
}

// Carriage return and line feed fall below 0x20 and fail, so a value cannot begin a new header
// line. Bytes from 0x80 up fail as well; an empty value passes.
bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Holds one lazily built context for several connections. Threads that race on the first get()
// wait for a single construction; if that throws, the flag stays unset and the next call tries
// again. The reference returned is valid only while this object lives.
class TlsContext {
 public:
  // Built on first use: reading the trusted roots costs more than a plain connection needs.
  ssl::context& get() {
    std::call_once(once_, [this] {
      ctx_.emplace(ssl::context::tls_client);
      ctx_->set_default_verify_paths();
      ctx_->set_verify_mode(ssl::verify_peer);
      ctx_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    });
    return *ctx_;
  }

 private:
  std::once_flag once_;
  std::optional<ssl::context> ctx_;
};

std::shared_ptr<TlsContext> make_tls_context() { return std::make_shared<TlsContext>(); }

namespace {

std::string describe(const boost::system::error_code& ec) {
  std::string out = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL's reason string is the useful part ("certificate verify failed").
    if (const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) out = r;
  }
  return out;
}

// Deadlines, one style per layer: the TCP connect and the TLS handshake run under the TCP stream's
// own expiry (beast::tcp_stream, which also bounds trying each resolved address); everything above
// it - the name lookup, the HTTP upgrade and every frame - runs under a Guard: a timer that, when it
// fires, kills what the operation waits on (cancels the lookup, closes the socket) so that the
// operation fails and timed_out() tells why.
struct Guard {
  // The timer and the flag are shared with the handler, which can still run after the Guard is
  // gone.
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<bool> fired = std::make_shared<bool>(false);
  template <class Kill>
  Guard(asio::any_io_executor ex, std::chrono::milliseconds d, Kill kill)
      : timer(std::make_shared<asio::steady_timer>(ex, d)) {
    // Cancelling completes the wait with an error code, and the handler then returns without
    // killing anything.
    timer->async_wait([fired = fired, kill = std::move(kill), t = timer](boost::system::error_code ec) {
      if (ec) return;
      *fired = true;
      kill();
    });
  }
  ~Guard() { timer->cancel(); }
  bool timed_out() const { return *fired; }
};

// One implementation for both stream types. The guards capture a shared pointer to the object, so
// it must be owned by a shared_ptr, and it stays alive until their timer handlers have run.
template <class Stream>
class ConnectionImpl final : public Connection, public std::enable_shared_from_this<ConnectionImpl<Stream>> {
 public:
  // `tls`: the context a TLS stream was made with, kept for the stream's lifetime (null for plain).
  template <class... A>
  explicit ConnectionImpl(std::shared_ptr<TlsContext> tls, Timeouts t, A&&... a)
      : tls_(std::move(tls)), ws_(std::forward<A>(a)...), timeouts_(t) {}

  Stream& ws() { return ws_; }

  // Beast declares get_executor() on the websocket stream as non-const, hence the cast.
  asio::any_io_executor executor() const override { return const_cast<Stream&>(ws_).get_executor(); }

  // Errors go into ec and are dropped, so this may be called on a socket that is already closed.
  void abort() override {
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  awaitable<Result<void, std::string>> send_text(std::string_view text) override {
    // The buffer only points at the caller's bytes. They must stay alive until the awaitable
    // completes, the wait for the lock included.
    co_return co_await write(asio::buffer(text.data(), text.size()), false);
  }
  awaitable<Result<void, std::string>> send_binary(const void* data, std::size_t size) override {
    co_return co_await write(asio::buffer(data, size), true);
  }
  awaitable<Result<void, std::string>> ping() override {
    auto held = co_await writers_.lock();
    // Started after the lock is held, so time spent queueing behind other writers does not count
    // against the limit.
    Guard g(executor(), timeouts_.write, [self = this->shared_from_this()] { self->abort(); });
    auto [ec] = co_await ws_.async_ping({}, as_tuple(use_awaitable));
    held.unlock();
    // Tested before ec: closing the socket makes the operation fail with an error of its own,
    // which would hide the timeout.
    if (g.timed_out()) co_return unexpected(std::string("ping timed out"));
    if (ec) co_return unexpected(describe(ec));
    co_return Result<void, std::string>{};
  }

  awaitable<Message> read() override {
    // Once a read has failed, later calls answer Ended without touching the stream.
    if (done_) co_return Message{MessageKind::Ended, {}};
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, as_tuple(use_awaitable));
    if (!ec) {
      Message m{ws_.got_text() ? MessageKind::Text : MessageKind::Binary, beast::buffers_to_string(buf.data())};
      co_return m;
    }
    done_ = true;
    if (ec == websocket::error::closed) co_return Message{MessageKind::Closed, {}};
    // The peer vanished without a close frame: a TCP end, or a TLS stream cut off without its
    // closing alert. Other failures, such as a read broken off by abort(), are reported as Error.
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated)
      co_return Message{MessageKind::Ended, {}};
    co_return Message{MessageKind::Error, describe(ec)};
  }

  awaitable<void> close() override {
    // Without an open websocket session there is nobody to send a close frame to, so only the
    // transport is dropped.
    if (!ws_.is_open()) {
      abort();
      co_return;
    }
    {
      // The inner scope releases the lock and cancels the timer before the final abort().
      auto held = co_await writers_.lock();
      Guard g(executor(), timeouts_.close, [self = this->shared_from_this()] { self->abort(); });
      auto [ec] = co_await ws_.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
      (void)ec;
    }
    abort();
  }

 private:
  awaitable<Result<void, std::string>> write(asio::const_buffer b, bool binary) {
    auto held = co_await writers_.lock();
    Guard g(executor(), timeouts_.write, [self = this->shared_from_this()] { self->abort(); });
    // The text or binary setting stays on the stream, so it is set under the lock, where no other
    // writer can change it before the frame goes out.
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(b, as_tuple(use_awaitable));
    held.unlock();
    if (g.timed_out()) co_return unexpected(std::string("write timed out"));
    if (ec) co_return unexpected(describe(ec));
    co_return Result<void, std::string>{};
  }

  // Declared before ws_: members are destroyed in reverse order, so the stream goes before the
  // context it was made with.
  std::shared_ptr<TlsContext> tls_;
  Stream ws_;
  Timeouts timeouts_;
  AsyncMutex writers_;  // one frame written at a time
  bool done_ = false;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

awaitable<Result<std::shared_ptr<Connection>, std::string>> Connection::open(
    const Url& url, std::vector<std::pair<std::string, std::string>> headers, Timeouts timeouts,
    std::shared_ptr<TlsContext> tls_context) {
  auto ex = co_await asio::this_coro::executor;

  auto resolver = std::make_shared<tcp::resolver>(ex);
  tcp::resolver::results_type endpoints;
  {
    // The handler shares ownership of the resolver. The scope ends this timer as soon as the
    // lookup is done.
    Guard g(ex, timeouts.connect, [resolver] { resolver->cancel(); });
    auto [ec, results] = co_await resolver->async_resolve(url.host, url.port, as_tuple(use_awaitable));
    if (g.timed_out()) co_return unexpected(std::string("connect: name lookup timed out"));
    if (ec) co_return unexpected("connect: " + describe(ec));
    endpoints = std::move(results);
  }

  // The upgrade, common to both transports. It captures open()'s locals by reference, so it has to
  // be awaited before open() returns, as both callers do.
  auto finish = [&](auto& conn) -> awaitable<Result<void, std::string>> {
    auto& ws = conn->ws();
    // The TCP stream's deadline from the connect phase would otherwise still be running and could
    // cut the upgrade or later traffic.
    beast::get_lowest_layer(ws).expires_never();
    // The decorator is stored in the stream, so it takes its own copy of the headers. insert()
    // adds without replacing, which keeps repeated names.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "tulor-assistant");
      for (const auto& [k, v] : headers) req.insert(k, v);
    }));
    Guard g(ex, timeouts.handshake, [conn] { conn->abort(); });
    auto [ec] = co_await ws.async_handshake(url.host_header, url.target, as_tuple(use_awaitable));
    if (g.timed_out()) co_return unexpected(std::string("handshake: timed out"));
    if (ec) co_return unexpected("handshake: " + describe(ec));
    co_return Result<void, std::string>{};
  };

  if (!url.tls) {
    auto conn = std::make_shared<ConnectionImpl<PlainWs>>(nullptr, timeouts, ex);
    auto& tcp_layer = beast::get_lowest_layer(conn->ws());
    // Counts from here, separately from the lookup: with the default, 10 s for the lookup and 10 s
    // more for the connect.
    tcp_layer.expires_after(timeouts.connect);
    auto [ec, ep] = co_await tcp_layer.async_connect(endpoints, as_tuple(use_awaitable));
    if (ec == beast::error::timeout) co_return unexpected(std::string("connect: timed out"));
    if (ec) co_return unexpected("connect: " + describe(ec));
    // Sends small frames at once instead of holding them back to be joined with later ones.
    tcp_layer.socket().set_option(tcp::no_delay(true));
    auto r = co_await finish(conn);
    if (!r) {
      conn->abort();
      co_return unexpected(r.error());
    }
    co_return std::shared_ptr<Connection>(conn);
  }

  if (!tls_context) tls_context = make_tls_context();
  // The connection keeps the shared pointer, so the context lives on even when the caller drops
  // its own. The first get() loads the trusted roots here.
  auto conn = std::make_shared<ConnectionImpl<TlsWs>>(tls_context, timeouts, ex, tls_context->get());
  auto& tls = conn->ws().next_layer();
  auto& tcp_layer = beast::get_lowest_layer(conn->ws());
  // SNI carries DNS names only, so an IP address is not sent. The name has to be set before the
  // handshake, whose first message holds it.
  if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
    co_return unexpected(std::string("tls: cannot set server name"));
  tls.set_verify_mode(ssl::verify_peer);
  // verify_peer alone accepts a trusted certificate issued for any host; this callback also ties
  // it to the requested one.
  tls.set_verify_callback(ssl::host_name_verification(url.host));
  // One deadline for TCP connect and TLS handshake together.
  tcp_layer.expires_after(timeouts.connect);
  {
    auto [ec, ep] = co_await tcp_layer.async_connect(endpoints, as_tuple(use_awaitable));
    if (ec == beast::error::timeout) co_return unexpected(std::string("connect: timed out"));
    if (ec) co_return unexpected("connect: " + describe(ec));
  }
  tcp_layer.socket().set_option(tcp::no_delay(true));
  {
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
    // The expiry set before the TCP connect is still running and shows up here as Beast's timeout
    // error.
    if (ec == beast::error::timeout) {
      conn->abort();
      co_return unexpected(std::string("tls handshake: timed out"));
    }
    if (ec) {
      conn->abort();
      co_return unexpected("tls handshake: " + describe(ec));
    }
  }
  auto r = co_await finish(conn);
  if (!r) {
    conn->abort();
    co_return unexpected(r.error());
  }
  co_return std::shared_ptr<Connection>(conn);
}

}  // namespace tulor::ws

/*
 * Runs a small HTTP/1.1 server on the loopback interface for tests, with one background thread and
 * a coroutine per connection. Each request is recorded, then either handed to an upgrade hook or
 * answered by the handler find() picks, whose Reply also scripts delays, chunks and broken
 * connections. Test threads and the server thread share routes, records and counters under one
 * mutex. Handlers run on the server thread without that mutex, so they may add routes or read the
 * records, but one that blocks stalls every connection.
 */
#include "fakes/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/text.hpp"

namespace tulor::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// Decodes form style: "a%20b+c" becomes "a b c". A % with fewer than two characters after it, as
// in "50%", is kept as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}
}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string lower = text::to_lower(name);
  for (const auto& [k, v] : headers)
    if (k == lower) return v;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  // Splits before decoding, so an encoded %26 inside a value doesn't start a new parameter. In
  // "a=1&flag", flag yields an empty string, while a missing name yields nullopt.
  for (const auto& kv : text::split(query, '&')) {
    const auto eq = kv.find('=');
    const std::string k = percent_decode(kv.substr(0, eq));
    if (k == name) return eq == std::string::npos ? std::string() : percent_decode(kv.substr(eq + 1));
  }
  return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}
Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}
Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

struct HttpServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<std::tuple<std::string, std::string, Handler>> routes;
  Handler fallback;
  std::vector<std::pair<std::string, UpgradeHook>> upgrades;
  std::vector<RecordedRequest> recorded;
  std::size_t connections = 0;
  std::size_t closed = 0;
  bool stopped = false;

  // Returns a copy of the handler, so serve() can run it after the lock is released. The copy is
  // empty when nothing matches and no fallback is set, which serve() answers with 404.
  Handler find(const std::string& method, const std::string& path) {
    std::lock_guard lock(m);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {  // later routes override earlier ones
      const auto& [meth, p, h] = *it;
      if (meth != "*" && meth != method) continue;
      if (!p.empty() && p.back() == '*') {
        if (text::starts_with(path, std::string_view(p).substr(0, p.size() - 1))) return h;
      } else if (p == path) {
        return h;
      }
    }
    return fallback;
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
      {
        std::lock_guard lock(m);
        ++connections;
      }
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  static std::string head(const Reply& r, bool chunked) {
    std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
    if (chunked) h += "Transfer-Encoding: chunked\r\n";
    else h += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    h += "\r\n";
    return h;
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    // Counts the close on every way out of serve(). It is declared before stream and so destroyed
    // after it: the socket stream held is already closed when a waiting test wakes.
    struct CountClose {
      Impl* self;
      ~CountClose() {
        {
          std::lock_guard lock(self->m);
          ++self->closed;
        }
        self->cv.notify_all();
      }
    } count_close{this};
    beast::tcp_stream stream(std::move(sock));
    // Lives across the loop because a read may take in bytes of the next request; the parser, in
    // contrast, handles a single message.
    beast::flat_buffer buf;
    // The catch-all also covers exceptions from handlers, for which the client gets a closed
    // connection and no reply.
    try {
      while (true) {
        http::request_parser<http::string_body> parser;
        // The limit is 256 MiB; a larger body makes the read throw, which ends the connection.
        parser.body_limit(256 * 1024 * 1024);
        co_await http::async_read(stream, buf, parser, asio::use_awaitable);
        auto req = parser.release();
        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        // "/v1/a?x=1" gives path "/v1/a" and query "x=1". Neither is decoded here, so routes are
        // matched against the raw path.
        const auto q = rec.target.find('?');
        rec.path = rec.target.substr(0, q);
        rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
        for (const auto& f : req) rec.headers.emplace_back(text::to_lower(std::string(f.name_string())), std::string(f.value()));
        rec.body = req.body();
        {
          // Recorded before the handler runs, so wait_for_requests() can return before the reply
          // is sent.
          std::lock_guard lock(m);
          recorded.push_back(rec);
        }
        cv.notify_all();

        if (beast::websocket::is_upgrade(req)) {
          UpgradeHook hook;
          {
            std::lock_guard lock(m);
            // There is no break, so the last hook added for a path wins. Without one, the upgrade
            // request is answered like an ordinary one.
            for (const auto& [p, h] : upgrades)
              if (p == rec.path) hook = h;
          }
          if (hook) {
            co_await hook(std::move(stream), std::move(req));
            co_return;
          }
        }

        Handler h = find(rec.method, rec.path);
        Reply r = h ? h(rec) : Reply::text(404, "not found");
        if (r.delay.count() > 0) {
          // A timer suspends just this connection; sleeping would hold up the thread the others
          // run on.
          asio::steady_timer t(io, r.delay);
          co_await t.async_wait(asio::use_awaitable);
        }
        if (r.drop) {
          beast::error_code ec;
          stream.socket().shutdown(tcp::socket::shutdown_both, ec);
          stream.socket().close(ec);
          co_return;
        }
        // Once there are pieces or hold_open, the body field isn't sent.
        const bool chunked = !r.pieces.empty() || r.hold_open;
        std::string out = head(r, chunked);
        if (!chunked) {
          out += r.body;
          co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
          if (!req.keep_alive()) co_return;
          continue;
        }
        co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
        for (const auto& p : r.pieces) {
          if (p.delay.count() > 0) {
            asio::steady_timer t(io, p.delay);
            co_await t.async_wait(asio::use_awaitable);
          }
          // A chunk of size zero would end the body, so an empty piece serves only as a pause.
          if (p.bytes.empty()) continue;
          char len[32];
          // The size is in hex: 26 bytes are announced as 1a.
          std::snprintf(len, sizeof len, "%zx\r\n", p.bytes.size());
          std::string chunk = std::string(len) + p.bytes + "\r\n";
          co_await asio::async_write(stream, asio::buffer(chunk), asio::use_awaitable);
        }
        // Closing without the zero chunk lets the client see a body that was cut short.
        if (r.drop_after_pieces) {
          beast::error_code ec;
          stream.socket().shutdown(tcp::socket::shutdown_both, ec);
          stream.socket().close(ec);
          co_return;
        }
        if (r.hold_open) {
          // Keep the stream open until the client goes away or the server stops.
          char byte;
          beast::error_code ec;
          // Returns on a close, an error or one byte from the client; redirect_error puts an error
          // into ec instead of throwing.
          co_await stream.socket().async_read_some(asio::buffer(&byte, 1),
                                                   asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        }
        static const std::string last = "0\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(last), asio::use_awaitable);
        if (!req.keep_alive()) co_return;
      }
    } catch (...) {
      // connection closed by the peer or the server stopping
    }
  }
};

HttpServer::HttpServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // With port 0 the system picks a free port, so the real one is read back after bind. Listening
  // before the constructor returns means clients can connect at once.
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // Pending reads and timers are abandoned, and the join ensures no handler runs after stop()
  // returns. A handler mustn't call it, since the thread would join itself.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->routes.emplace_back(std::move(method), std::move(path), std::move(handler));
}

void HttpServer::fallback(Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->fallback = std::move(handler);
}

void HttpServer::on_upgrade(std::string path, UpgradeHook hook) {
  std::lock_guard lock(impl_->m);
  impl_->upgrades.emplace_back(std::move(path), std::move(hook));
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->recorded;
}

std::vector<RecordedRequest> HttpServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->m);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->m);
  impl_->recorded.clear();
}

// Counts what was recorded since the last clear_requests(), including requests from before this
// call, so n is a total. An empty path counts all requests. Returns false on timeout.
bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout, std::string_view path) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t c = 0;
    for (const auto& r : impl_->recorded)
      if (path.empty() || r.path == path) ++c;
    return c >= n;
  });
}

std::size_t HttpServer::closed_connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->closed;
}

bool HttpServer::wait_for_closed_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed >= n; });
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->connections;
}

}  // namespace tulor::fakes

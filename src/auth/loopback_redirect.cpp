#include "auth/loopback_redirect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fcntl.h>

#include <future>
#include <mutex>
#include <vector>

namespace tulor::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Runs on a strand of the runtime's shared pool; the listener and its connections hold the state,
// so that a connection that ends after `stop` finds it still there.
struct LoopbackRedirectServer::Impl : std::enable_shared_from_this<Impl> {
  using Strand = asio::strand<asio::any_io_executor>;
  explicit Impl(Strand strand) : strand(strand), acceptor(strand) {}

  Strand strand;
  tcp::acceptor acceptor;
  std::string page;
  std::mutex m;
  Handler on_url;
  bool delivered = false;
  bool stopped = false;
  std::uint16_t port = 0;
  std::vector<std::weak_ptr<beast::tcp_stream>> open;  // on the strand: the connections being served

  void deliver(const std::string& url) {
    Handler h;
    {
      std::lock_guard lock(m);
      if (delivered || stopped) return;
      delivered = true;
      h = std::move(on_url);
    }
    if (h) h(url);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    while (true) {
      auto [ec, sock] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // closed by stop
      auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
      std::erase_if(self->open, [](const auto& w) { return w.expired(); });
      self->open.push_back(stream);
      asio::co_spawn(self->strand, serve(self, std::move(stream)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<beast::tcp_stream> stream) {
    try {
      beast::flat_buffer buf;
      beast::http::request_parser<beast::http::empty_body> parser;
      parser.header_limit(16 * 1024);
      stream->expires_after(std::chrono::seconds(10));
      co_await beast::http::async_read(*stream, buf, parser, asio::use_awaitable);
      const auto& req = parser.get();
      const std::string target(req.target());
      if (target != "/favicon.ico") {
        std::string host(req[beast::http::field::host]);
        if (host.empty()) host = "127.0.0.1:" + std::to_string(self->port);
        self->deliver("http://" + host + target);
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                        "Connection: close\r\nContent-Length: " +
                        std::to_string(self->page.size()) + "\r\n\r\n" + self->page;
      co_await asio::async_write(*stream, asio::buffer(out), asio::use_awaitable);
      beast::error_code ec;
      stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    } catch (...) {
      // a broken or silent connection, or one ended by stop: nothing to deliver
    }
  }

  // On the strand: no more connections, and the open ones end.
  void close_all() {
    beast::error_code ec;
    acceptor.close(ec);
    for (auto& w : open)
      if (auto s = w.lock()) s->close();
    open.clear();
  }
};

LoopbackRedirectServer::LoopbackRedirectServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<LoopbackRedirectServer>, std::string> LoopbackRedirectServer::start(const rt::Runtime& runtime,
                                                                                          std::string page_html,
                                                                                          Handler on_url) {
  auto impl = std::make_shared<Impl>(asio::make_strand(runtime.executor()));
  impl->page = std::move(page_html);
  impl->on_url = std::move(on_url);
  try {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.bind(ep);
    // Programs started while the sign-in waits (the browser among them) must not inherit the listener.
    ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  asio::co_spawn(impl->strand, Impl::accept_loop(impl), asio::detached);
  return std::unique_ptr<LoopbackRedirectServer>(new LoopbackRedirectServer(std::move(impl)));
}

LoopbackRedirectServer::~LoopbackRedirectServer() { stop(); }

std::uint16_t LoopbackRedirectServer::port() const { return impl_->port; }

void LoopbackRedirectServer::stop() {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->on_url = nullptr;
  }
  if (impl_->strand.running_in_this_thread()) return impl_->close_all();
  // Closed when this returns, so that a redirect that comes later finds no listener. Bounded: should
  // every thread of the pool be held up, the listener closes a little later (its handler is gone
  // already).
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(impl_->strand, [impl = impl_, closed] {
    impl->close_all();
    closed->set_value();
  });
  (void)done.wait_for(std::chrono::seconds(2));
}

}  // namespace tulor::auth

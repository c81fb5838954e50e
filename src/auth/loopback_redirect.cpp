#include "auth/loopback_redirect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fcntl.h>

#include <mutex>
#include <thread>

namespace tulor::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct LoopbackRedirectServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string page;
  Handler on_url;
  std::mutex m;
  bool delivered = false;
  bool stopped = false;
  std::uint16_t port = 0;

  void deliver(const std::string& url) {
    Handler h;
    {
      std::lock_guard lock(m);
      if (delivered) return;
      delivered = true;
      h = std::move(on_url);
    }
    if (h) h(url);
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    try {
      beast::flat_buffer buf;
      beast::http::request_parser<beast::http::empty_body> parser;
      parser.header_limit(16 * 1024);
      stream.expires_after(std::chrono::seconds(10));
      co_await beast::http::async_read(stream, buf, parser, asio::use_awaitable);
      const auto& req = parser.get();
      const std::string target(req.target());
      if (target != "/favicon.ico") {
        std::string host(req[beast::http::field::host]);
        if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
        deliver("http://" + host + target);
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                        "Connection: close\r\nContent-Length: " +
                        std::to_string(page.size()) + "\r\n\r\n" + page;
      co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    } catch (...) {
      // a broken or silent connection: nothing to deliver
    }
  }
};

LoopbackRedirectServer::LoopbackRedirectServer() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<LoopbackRedirectServer>, std::string> LoopbackRedirectServer::start(std::string page_html,
                                                                                          Handler on_url) {
  std::unique_ptr<LoopbackRedirectServer> s(new LoopbackRedirectServer());
  auto& impl = *s->impl_;
  impl.page = std::move(page_html);
  impl.on_url = std::move(on_url);
  try {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(ep.protocol());
    impl.acceptor.bind(ep);
    // Programs started while the sign-in waits (the browser among them) must not inherit the listener.
    ::fcntl(impl.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    impl.acceptor.listen();
    impl.port = impl.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
  impl.thread = std::thread([&impl] { impl.io.run(); });
  return s;
}

LoopbackRedirectServer::~LoopbackRedirectServer() { stop(); }

std::uint16_t LoopbackRedirectServer::port() const { return impl_->port; }

void LoopbackRedirectServer::stop() {
  {
    std::lock_guard lock(impl_->m);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) impl_->thread.detach();
    else impl_->thread.join();
  }
}

}  // namespace tulor::auth

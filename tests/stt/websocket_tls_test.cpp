// The websocket client's TLS: the peer's certificate must chain to a trusted root and name the host
// that was dialled; the host name goes out as SNI. A private CA made at test start stands in for the
// system's roots (OpenSSL's default paths follow SSL_CERT_FILE).
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/websocket.hpp"
#include "fakes/join.hpp"

namespace tulor::ws {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Pki {
  fs::path dir;
  bool ok = false;
};

// A CA, a server certificate for "localhost" signed by it, and a self-signed one for "localhost".
const Pki& pki() {
  static Pki p = [] {
    Pki k;
    k.dir = fs::temp_directory_path() / ("tulor-ws-tls-" + std::to_string(::getpid()));
    fs::create_directories(k.dir);
    const std::string d = k.dir.string();
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca "
        "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost >/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "  -extfile ext.cnf >/dev/null 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 -subj /CN=localhost "
        "  -addext subjectAltName=DNS:localhost >/dev/null 2>&1";
    k.ok = std::system(script.c_str()) == 0;
    return k;
  }();
  return p;
}

// A one-thread TLS websocket server that answers each text frame with "echo:" + the text.
class TlsEchoServer {
 public:
  TlsEchoServer(const std::string& cert, const std::string& key) : ctx_(ssl::context::tls_server) {
    ctx_.use_certificate_chain_file(cert);
    ctx_.use_private_key_file(key, ssl::context::pem);
    SSL_CTX_set_tlsext_servername_callback(ctx_.native_handle(), &TlsEchoServer::on_sni);
    SSL_CTX_set_tlsext_servername_arg(ctx_.native_handle(), this);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsEchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string sni() {
    std::lock_guard lock(m_);
    return sni_;
  }

 private:
  static int on_sni(SSL* s, int*, void* arg) {
    auto* self = static_cast<TlsEchoServer*>(arg);
    const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->m_);
    self->sni_ = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }
  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    beast::websocket::stream<ssl::stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(sock)), ctx_);
    auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    while (true) {
      beast::flat_buffer buf;
      auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      std::string out = "echo:" + beast::buffers_to_string(buf.data());
      auto [wec, m] = co_await ws.async_write(asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context io_{1};
  ssl::context ctx_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex m_;
  std::string sni_;
};

// Opens `url` (with `tls`, or a context of its own), sends "hi" and returns the answer, or the
// failure text.
std::string round_trip(const std::string& url, std::shared_ptr<TlsContext> tls = nullptr) {
  auto task = [url, tls]() -> awaitable<std::string> {
    auto u = parse_url(url);
    if (!u) co_return "bad url: " + u.error();
    auto c = co_await Connection::open(*u, {}, Timeouts{3s, 3s, 3s, 1s}, tls);
    if (!c) co_return "fail: " + c.error();
    auto sent = co_await (*c)->send_text("hi");
    if (!sent) co_return "send: " + sent.error();
    auto m = co_await (*c)->read();
    co_await (*c)->close();
    co_return m.data;
  };
  auto h = testkit::spawn(task());
  auto out = h.join_blocking(20s);
  if (!out) return "hung";
  if (auto* v = std::get_if<0>(&*out)) return *v;
  return "exception";
}

TEST(WebsocketTls, VerifiesPeerAndHostName) {
  const auto& k = pki();
  ASSERT_TRUE(k.ok) << "openssl could not make the test certificates";
  // Read by a TLS context when its first connection is made.
  ::setenv("SSL_CERT_FILE", (k.dir / "ca.pem").c_str(), 1);

  TlsEchoServer good((k.dir / "srv.pem").string(), (k.dir / "srv.key").string());
  const auto port = std::to_string(good.port());
  EXPECT_EQ(round_trip("wss://localhost:" + port + "/api/stt?speaker=M"), "echo:hi");
  EXPECT_EQ(good.sni(), "localhost");
  // Same certificate, dialled by address: the name does not match.
  EXPECT_EQ(round_trip("wss://127.0.0.1:" + port + "/"), "fail: tls handshake: certificate verify failed");

  TlsEchoServer untrusted((k.dir / "self.pem").string(), (k.dir / "self.key").string());
  EXPECT_EQ(round_trip("wss://localhost:" + std::to_string(untrusted.port()) + "/"),
            "fail: tls handshake: certificate verify failed");

  // A shared context reads the roots once: with the CA gone from the store it still trusts it for
  // its later connections, while a fresh context does not.
  const std::string url = "wss://localhost:" + port + "/";
  auto shared = make_tls_context();
  EXPECT_EQ(round_trip(url, shared), "echo:hi");
  ::setenv("SSL_CERT_FILE", (k.dir / "no-such-roots.pem").c_str(), 1);
  EXPECT_EQ(round_trip(url, shared), "echo:hi");
  EXPECT_EQ(round_trip(url), "fail: tls handshake: certificate verify failed");
  EXPECT_EQ(round_trip(url, make_tls_context()), "fail: tls handshake: certificate verify failed");
  ::unsetenv("SSL_CERT_FILE");
  std::error_code ec;
  fs::remove_all(k.dir, ec);
}

// A peer that accepts TCP but then says nothing cannot hold the connect past its limit: neither
// the TLS handshake nor the HTTP upgrade.
TEST(WebsocketTls, HungPeerIsBounded) {
  for (const auto& [scheme, want] : {std::pair{"wss", "tls handshake: timed out"}, std::pair{"ws", "handshake: timed out"}}) {
    SCOPED_TRACE(scheme);
    asio::io_context io(1);
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<tcp::socket> held;
    std::thread t([&] {
      boost::system::error_code ec;
      held.push_back(acc.accept(ec));
    });
    const std::string url = std::string(scheme) + "://localhost:" + std::to_string(acc.local_endpoint().port()) + "/";
    auto task = [url]() -> awaitable<std::string> {
      auto u = parse_url(url);
      auto c = co_await Connection::open(*u, {}, Timeouts{300ms, 300ms, 300ms, 300ms});
      co_return c ? std::string("connected") : c.error();
    };
    auto h = testkit::spawn(task());
    std::string got;
    ASSERT_TRUE(testkit::ended_cleanly(h, 20s, &got));
    EXPECT_EQ(got, want);
    t.join();
  }
}

}  // namespace
}  // namespace tulor::ws

/*
 * Plays scripts over websocket connections and records what the client sends. An upgrade reaches
 * Impl::serve, which adds a connection record, takes a script and, once the websocket is accepted,
 * reads frames in a loop. Answers are not written there: they go into a queue per connection,
 * which the perform coroutine empties, and act feeds the same queue from a test. Records, scripts
 * and queues sit behind one mutex, and record changes wake wait_until. Stopping closes the queues
 * before the HTTP server.
 */
#include "fakes/stt_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/queue.hpp"

namespace tulor::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;

SttAction SttAction::text(std::string t) { return SttAction{Kind::Text, std::move(t), {}}; }

SttAction SttAction::tokens(std::string tokens_json, std::uint64_t final_ms, std::uint64_t total_ms) {
  nlohmann::ordered_json j;
  j["type"] = "soniox";
  j["tokens"] = nlohmann::ordered_json::parse(tokens_json);
  if (final_ms) j["final_audio_proc_ms"] = final_ms;
  if (total_ms) j["total_audio_proc_ms"] = total_ms;
  return text(j.dump());
}

SttAction SttAction::words(const std::vector<std::string>& words, std::uint64_t start_ms, bool final) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < words.size(); ++i) {
    nlohmann::ordered_json t;
    t["text"] = words[i];
    t["is_final"] = final;
    // With start_ms 500, the second word spans 600 to 690 ms and the third begins at 700.
    t["start_ms"] = start_ms + 100 * i;
    t["end_ms"] = start_ms + 100 * i + 90;
    t["confidence"] = 0.9;
    arr.push_back(t);
  }
  return tokens(arr.dump());
}

SttAction SttAction::finished() { return text(R"({"type":"finished"})"); }
SttAction SttAction::error(std::uint64_t code, std::string message) {
  nlohmann::ordered_json j;
  j["type"] = "error";
  j["error_code"] = code;
  j["error_message"] = std::move(message);
  return text(j.dump());
}
SttAction SttAction::persist_error() { return text(R"({"type":"persist_error"})"); }
// The text breaks off inside a token, so parsing it as JSON fails.
SttAction SttAction::bad_json() { return text("{\"type\":\"soniox\",\"tokens\":[{\"text\":"); }
SttAction SttAction::close() { return SttAction{Kind::Close, {}, {}}; }
SttAction SttAction::drop() { return SttAction{Kind::Drop, {}, {}}; }
SttAction SttAction::reset() { return SttAction{Kind::Reset, {}, {}}; }
SttAction SttAction::wait(std::chrono::milliseconds d) { return SttAction{Kind::Wait, {}, d}; }
SttAction SttAction::ping() { return SttAction{Kind::Ping, {}, {}}; }

std::size_t SttConnection::count(SttFrame::Kind k) const {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.kind == k;
  return n;
}
std::vector<std::string> SttConnection::texts() const {
  std::vector<std::string> out;
  for (const auto& f : frames)
    if (f.kind == SttFrame::Kind::Text) out.push_back(f.data);
  return out;
}
std::string SttConnection::audio() const {
  std::string out;
  for (const auto& f : frames)
    if (f.kind == SttFrame::Kind::Binary) out += f.data;
  return out;
}

using Ws = websocket::stream<beast::tcp_stream>;

// Shared by the server object and the upgrade handler. The mutex guards the scripts, the
// connection records and the actors. Records are appended and not removed, so an index stays
// valid, while actors holds a queue at most for connections whose websocket was accepted and whose
// read loop is still running.
struct SttServer::Impl : std::enable_shared_from_this<SttServer::Impl> {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::deque<SttScript> scripts;
  SttScript default_script;
  std::vector<SttConnection> conns;
  std::map<std::size_t, std::shared_ptr<Sender<SttAction>>> actors;

  // Notifies after releasing the mutex, so a woken waiter can take it at once. The mutex is not
  // recursive, so f must not call update or record itself.
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(m);
      f();
    }
    cv.notify_all();
  }

  void record(std::size_t idx, SttFrame::Kind kind, std::string data) {
    update([&] { conns[idx].frames.push_back({kind, std::move(data), std::chrono::steady_clock::now()}); });
  }

  // Finishes one action before taking the next, which keeps message writes from overlapping on the
  // stream, where Beast allows one at a time. A Wait therefore also delays everything queued
  // behind it. The shared pointer keeps the stream alive for an action in progress even if the
  // read loop has ended. The loop ends when the queue is closed, when an operation fails, or after
  // Drop or Reset.
  static asio::awaitable<void> perform(std::shared_ptr<Ws> ws, Receiver<SttAction> rx) {
    while (auto a = co_await rx.wait()) {
      boost::system::error_code ec;
      switch (a->kind) {
        case SttAction::Kind::Text:
        case SttAction::Kind::Binary: {
          ws->text(a->kind == SttAction::Kind::Text);
          std::tie(ec, std::ignore) = co_await ws->async_write(asio::buffer(a->payload), as_tuple(use_awaitable));
          break;
        }
        case SttAction::Kind::Close:
          std::tie(ec) = co_await ws->async_close(websocket::close_code::normal, as_tuple(use_awaitable));
          break;
        case SttAction::Kind::Drop: {
          auto& sock = beast::get_lowest_layer(*ws).socket();
          sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
          sock.close(ec);
          co_return;
        }
        case SttAction::Kind::Reset: {
          // Closing with a zero linger time sends a reset instead of the orderly end.
          auto& sock = beast::get_lowest_layer(*ws).socket();
          sock.set_option(asio::socket_base::linger(true, 0), ec);
          sock.close(ec);
          co_return;
        }
        case SttAction::Kind::Wait: {
          asio::steady_timer t(ws->get_executor(), a->delay);
          std::tie(ec) = co_await t.async_wait(as_tuple(use_awaitable));
          // The timer's result is cleared so that the check after the switch does not end the
          // loop.
          ec = {};
          break;
        }
        case SttAction::Kind::Ping:
          std::tie(ec) = co_await ws->async_ping({}, as_tuple(use_awaitable));
          break;
      }
      if (ec) co_return;
    }
  }

  asio::awaitable<void> serve(beast::tcp_stream stream, beast::http::request<beast::http::string_body> req) {
    std::size_t idx;
    SttScript script;
    {
      // Taking the index and the script under one lock pairs them in order: earlier records get
      // earlier queued scripts. Refused and hanging connections use up a script and an index too.
      std::lock_guard lock(m);
      idx = conns.size();
      SttConnection c;
      c.request.method = std::string(req.method_string());
      c.request.target = std::string(req.target());
      // For "/api/stt?a=1" the path is "/api/stt" and the query "a=1"; without a question mark,
      // substr(0, npos) keeps the whole target as the path.
      const auto q = c.request.target.find('?');
      c.request.path = c.request.target.substr(0, q);
      c.request.query = q == std::string::npos ? "" : c.request.target.substr(q + 1);
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c.request.headers.emplace_back(name, std::string(f.value()));
      }
      c.opened_at = std::chrono::steady_clock::now();
      conns.push_back(std::move(c));
      if (!scripts.empty()) {
        script = std::move(scripts.front());
        scripts.pop_front();
      } else {
        script = default_script;
      }
    }
    cv.notify_all();

    if (script.receive_buffer) {
      beast::error_code ignored;
      stream.socket().set_option(asio::socket_base::receive_buffer_size(*script.receive_buffer), ignored);
    }
    if (script.handshake == SttScript::Handshake::Refuse) {
      const std::string refuse = "HTTP/1.1 " + std::to_string(script.refuse_status) +
                                 " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(refuse), as_tuple(use_awaitable));
      beast::error_code ignored;
      stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      update([&] { conns[idx].ended = true; });
      co_return;
    }
    if (script.handshake == SttScript::Handshake::Hang) {
      char byte;
      // Leaves the upgrade unanswered until the client sends another byte or the connection ends;
      // either one finishes the handler.
      co_await stream.socket().async_read_some(asio::buffer(&byte, 1), as_tuple(use_awaitable));
      update([&] { conns[idx].ended = true; });
      co_return;
    }

    auto ws = std::make_shared<Ws>(std::move(stream));
    // The 30 seconds limit the opening and closing handshakes. With no idle timeout, a silent
    // connection stays open and the stream sends no keep-alive pings of its own.
    ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    auto self = shared_from_this();
    // Beast handles pings and close frames inside a read and does not return them as messages, so
    // this callback is what records them. None are seen while the read loop is stalled.
    ws->control_callback([self, idx](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) self->record(idx, SttFrame::Kind::Ping, std::string(payload));
      if (kind == websocket::frame_type::close) self->record(idx, SttFrame::Kind::Close, {});
    });
    {
      auto [ec] = co_await ws->async_accept(req, as_tuple(use_awaitable));
      if (ec) {
        update([&] { conns[idx].ended = true; });
        co_return;
      }
    }
    auto [tx, rx] = BoundedQueue<SttAction>::make(1 << 16);
    auto sender = std::make_shared<Sender<SttAction>>(std::move(tx));
    // Setting accepted and the queue in one step means that a test woken by accepted can call act
    // straight away.
    update([&] {
      conns[idx].accepted = true;
      actors[idx] = sender;
    });
    // Queued before the first read, so these actions come ahead of the answers to client frames.
    for (auto& a : script.on_open) sender->try_send(a);
    asio::co_spawn(ws->get_executor(), perform(ws, std::move(rx)), asio::detached);

    std::size_t audio_index = 0;
    while (true) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws->async_read(buf, as_tuple(use_awaitable));
      if (ec) break;
      std::string data = beast::buffers_to_string(buf.data());
      SttFrame frame{ws->got_text() ? SttFrame::Kind::Text : SttFrame::Kind::Binary, data, std::chrono::steady_clock::now()};
      if (ws->got_text()) {
        record(idx, SttFrame::Kind::Text, data);
        if (script.on_text) {
          for (auto& a : script.on_text(data)) sender->try_send(std::move(a));
        } else {
          // Other texts get an empty answer. Because that operand is a temporary, the conditional
          // yields a copy, which the reference keeps alive for the loop.
          const auto& answer = data == "InputAudioEnd" ? script.on_input_end
                               : data == "finalize"    ? script.on_finalize
                                                       : std::vector<SttAction>{};
          for (const auto& a : answer) sender->try_send(a);
        }
      } else {
        record(idx, SttFrame::Kind::Binary, script.keep_audio ? data : std::string());
        if (script.on_audio)
          for (auto& a : script.on_audio(audio_index, data)) sender->try_send(std::move(a));
        ++audio_index;
      }
      if (script.stop_reading_after && script.stop_reading_after(frame)) {
        // Stop reading for a while: the client's writes back up, and its close goes unanswered.
        asio::steady_timer t(ws->get_executor(), script.stall_for);
        co_await t.async_wait(as_tuple(use_awaitable));
      }
    }
    // Marks the end and removes the queue under one lock, so once a test sees ended, act returns
    // false. Closing the queue lets perform finish.
    update([&] {
      conns[idx].ended = true;
      actors.erase(idx);
      sender->close();
    });
  }
};

SttServer::SttServer() : impl_(std::make_shared<Impl>()), http_(std::make_unique<HttpServer>()) {
  http_->on_upgrade("/api/stt", [impl = impl_](beast::tcp_stream s, beast::http::request<beast::http::string_body> r) {
    return impl->serve(std::move(s), std::move(r));
  });
}

SttServer::~SttServer() { stop(); }

void SttServer::stop() {
  // Ending the action queues first lets their writers finish; a writer left waiting on its queue
  // would keep itself (and its connection) alive forever.
  {
    std::lock_guard lock(impl_->m);
    for (auto& [i, sender] : impl_->actors) sender->close();
    impl_->actors.clear();
  }
  if (http_) http_->stop();
}

void SttServer::push_script(SttScript s) {
  std::lock_guard lock(impl_->m);
  impl_->scripts.push_back(std::move(s));
}

void SttServer::set_default_script(SttScript s) {
  std::lock_guard lock(impl_->m);
  impl_->default_script = std::move(s);
}

// Returns false if the connection was refused, is not accepted yet, or has ended. True means
// queued, not written: actions already waiting run first.
bool SttServer::act(std::size_t index, SttAction action) {
  std::lock_guard lock(impl_->m);
  auto it = impl_->actors.find(index);
  if (it == impl_->actors.end()) return false;
  return it->second->try_send(std::move(action));
}

std::vector<SttConnection> SttServer::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->conns;
}

std::size_t SttServer::connection_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->conns.size();
}

// The predicate runs with the mutex held, so it must work from its argument; calling connections
// or act from it would lock the same mutex twice. It is tested at once and again after a
// notification, and its last result is returned on timeout.
bool SttServer::wait_until(const std::function<bool(const std::vector<SttConnection>&)>& pred,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->conns); });
}

}  // namespace tulor::fakes

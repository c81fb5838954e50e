/*
 * Turns log events into plain records and ships them to the back end in batches. The forwarding
 * side stamps and formats an event on the logging thread and offers it to the queue; the shipping
 * coroutine takes records from the other end and owns the batch and the HTTP client. Delivery is
 * best effort at both ends, so logging neither waits for the network nor reports its failures.
 */
#include "log_sink/log_sink.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace tulor::log_sink {

namespace {

std::string plain(const log::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, log::Formatted>) return x.text;
        else return std::to_string(x);
      },
      v);
}

std::uint64_t now_ms() {
  using namespace std::chrono;
  const auto d = system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when cast
  // to unsigned.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(d).count());
}

}  // namespace

std::string record_message(const log::Event& e) {
  std::string message = e.message.value_or("");
  std::string extra;
  for (const auto& f : e.fields) {
    // A field named "message" replaces the event's text unless it holds an integer or a bool;
    // those are listed like other fields, as in "message=5".
    const bool scalar = std::holds_alternative<std::int64_t>(f.value) ||
                        std::holds_alternative<std::uint64_t>(f.value) || std::holds_alternative<bool>(f.value);
    if (f.name == "message" && !scalar) {
      message = plain(f.value);
      continue;
    }
    extra += ' ';
    extra += f.name;
    extra += '=';
    extra += plain(f.value);
  }
  // Each field adds a leading space, which the trim removes. Text "saved" with field n=3 gives
  // "saved [n=3]"; without text the result is just "n=3".
  const std::string_view trimmed = text::trim(extra);
  if (trimmed.empty()) return message;
  if (message.empty()) return std::string(trimmed);
  return message + " [" + std::string(trimmed) + "]";
}

void forward_log_event(const log::Event& e, Sender<LogRecord>& tx) {
  LogRecord r;
  r.ts_ms = now_ms();
  r.level = std::string(log::level_name(e.level));
  r.target = e.target;
  r.message = record_message(e);
  (void)tx.try_send(std::move(r));
}

std::string batch_json(const std::string& session_id, const std::vector<LogRecord>& batch) {
  Json events = Json::array();
  for (const auto& r : batch) {
    Json ev = Json::object();  // sorted keys: level, message, target, ts_ms
    ev["ts_ms"] = r.ts_ms;
    ev["level"] = r.level;
    ev["target"] = r.target;
    ev["message"] = r.message;
    events.push_back(std::move(ev));
  }
  Json body = Json::object();
  body["session_id"] = session_id;
  body["events"] = std::move(events);
  return json::dump(body);
}

void post_log_batch(http::Client& client, const std::string& url, const std::string& session_id,
                    std::vector<LogRecord>& batch, const std::optional<std::string>& app_secret) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  if (app_secret) req.headers.emplace_back("X-App-Secret", *app_secret);
  req.body = batch_json(session_id, batch);
  (void)client.perform(req);  // best effort: status, body and failures are ignored
  // The batch is emptied whatever the reply was, so a failed post is not repeated and its records
  // are lost.
  batch.clear();
}

awaitable<void> run_log_sink(Receiver<LogRecord> rx, std::string base_url, std::optional<std::string> app_secret,
                             std::string session_id, SinkOptions options) {
  std::unique_ptr<http::Client> client;
  try {
    http::ClientOptions co;
    co.timeout = options.request_timeout;
    co.connect_timeout = options.request_timeout;
    client = std::make_unique<http::Client>(co);
  } catch (...) {
    co_return;  // the receiver goes with us: every later record is dropped by the forwarder
  }
  const std::string url = std::string(text::trim_trailing_slashes(base_url)) + "/api/logs";
  std::vector<LogRecord> batch;
  batch.reserve(kBatchSize);
  // Posted on the runtime's blocking pool: a slow back end holds no thread of the shared pool.
  const auto post = [&client, &url, &session_id, &batch, &app_secret] {
    // The lambda refers to this coroutine's locals. That holds because each run is awaited, so the
    // batch is not touched while it is being posted.
    post_log_batch(*client, url, session_id, batch, app_secret);
  };
  while (true) {
    // An empty outer result means the quiet time passed; an empty inner one means the queue has
    // closed. The wait starts anew after each record, so 70 records in a quick burst go out as 32,
    // 32 and, a quiet second later, 6.
    auto got = co_await rx.wait_for(options.quiet);
    if (got) {
      auto& rec = *got;
      if (!rec) {  // closed and drained
        // Sends the remainder before ending, so records queued before the close are still posted.
        if (!batch.empty()) co_await rt::run_blocking(post);
        co_return;
      }
      batch.push_back(std::move(*rec));
      if (batch.size() >= kBatchSize) co_await rt::run_blocking(post);
    } else if (!batch.empty()) {
      co_await rt::run_blocking(post);
    }
  }
}

}  // namespace tulor::log_sink

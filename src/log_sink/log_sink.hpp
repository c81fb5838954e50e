#pragma once
// Log shipping: every event that passes the filter becomes a LogRecord on a bounded queue (never
// waiting), and one task of the runtime posts them to "/api/logs" (from its blocking pool) in
// batches of 32, or after one second without a new record.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/log.hpp"
#include "core/queue.hpp"
#include "core/runtime.hpp"

namespace tulor::log_sink {

struct LogRecord {
  std::uint64_t ts_ms = 0;
  std::string level;
  std::string target;
  std::string message;
};

inline constexpr std::size_t kQueueCapacity = 8192;
inline constexpr std::size_t kBatchSize = 32;

struct SinkOptions {
  std::chrono::milliseconds quiet{1000};
  std::chrono::milliseconds request_timeout{10000};
};

/// The shipped message of an event: the message text, then " [name=value ...]" for other fields.
std::string record_message(const log::Event& event);

/// The forwarding layer: turns the event into a record and enqueues it without waiting; a full or
/// closed queue drops it silently.
void forward_log_event(const log::Event& event, Sender<LogRecord>& tx);

/// The body of one post: {"events":[{"level","message","target","ts_ms"}...],"session_id":...}.
std::string batch_json(const std::string& session_id, const std::vector<LogRecord>& batch);

/// Posts the batch (errors ignored, nothing logged) and empties it.
void post_log_batch(http::Client& client, const std::string& url, const std::string& session_id,
                    std::vector<LogRecord>& batch, const std::optional<std::string>& app_secret);

/// The shipping task; ends when the queue is closed and drained.
awaitable<void> run_log_sink(Receiver<LogRecord> rx, std::string base_url, std::optional<std::string> app_secret,
                             std::string session_id, SinkOptions options = {});

}  // namespace tulor::log_sink

#pragma once
// Usage reports: each speech-to-text connection that stayed open for at least a second tells the
// back end how long it streamed. Fire and forget: no result, no log line, no retry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "auth/tokens.hpp"

namespace tulor::stt {

struct UsageReport {
  std::string base_url;
  std::string speaker;  // "M" or "K"
  std::optional<std::string> app_secret;
  std::uint64_t ts_ms = 0;
  double seconds = 0;
  double usd = 0;
};

/// Source of bearer tokens (the signed-in session's, as the composition root wires it).
using TokenSource = std::function<awaitable<Result<std::string, auth::TokenError>>()>;

/// Shortest connection that is reported.
inline constexpr double kMinReportedSeconds = 1.0;

/// A report for a connection that lasted `seconds`: base URL and secret resolved now, wall clock now.
UsageReport make_usage_report(const char* speaker, double seconds);
/// Wall-clock milliseconds since the Unix epoch (0 before the epoch).
std::uint64_t wall_clock_ms(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// The JSON body: {"seconds","speaker","ts_ms","usd"} in that order; non-finite numbers become null.
std::string usage_body(const UsageReport& report);
/// base_url without its trailing slashes, + "/api/usage".
std::string usage_url(const std::string& base_url);

/// Sends the report (5 s limit) through `client` (null: a client made for it) with a bearer token
/// from `tokens` (empty or failing: none) and discards the outcome. Never throws.
awaitable<void> report_usage(UsageReport report, TokenSource tokens, std::shared_ptr<http::Client> client = nullptr);

}  // namespace tulor::stt

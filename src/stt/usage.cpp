/*
 * Builds a usage record and posts it as JSON to the back end, where any exception ends the attempt
 * silently. make_usage_report fixes the base URL, secret, time and cost when it is called, while
 * report_usage obtains the bearer token only when it sends.
 */
#include "stt/usage.hpp"

#include <cmath>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/websocket.hpp"
#include "config/backend.hpp"

namespace tulor::stt {

std::uint64_t wall_clock_ms(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // Checked before the cast to unsigned, which would turn a negative count into a huge number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

UsageReport make_usage_report(const char* speaker, double seconds) {
  UsageReport r;
  r.base_url = config::resolve_backend_url();
  r.speaker = speaker;
  r.app_secret = config::resolve_app_secret();
  r.ts_ms = wall_clock_ms();
  r.seconds = seconds;
  // Seconds become hours before the hourly rate applies: 1800 seconds give 0.5 * 0.12 = 0.06.
  r.usd = seconds / 3600.0 * 0.12;
  return r;
}

std::string usage_body(const UsageReport& r) {
  // Keys in lexicographic order, which the sorted JSON object gives.
  Json body = Json::object();
  // JSON has no notation for NaN or infinity. As usd is computed from seconds, a non-finite
  // duration makes both null.
  body["seconds"] = std::isfinite(r.seconds) ? Json(r.seconds) : Json(nullptr);
  body["speaker"] = r.speaker;
  body["ts_ms"] = r.ts_ms;
  body["usd"] = std::isfinite(r.usd) ? Json(r.usd) : Json(nullptr);
  return json::dump(body);
}

std::string usage_url(const std::string& base_url) {
  return std::string(text::trim_trailing_slashes(base_url)) + "/api/usage";
}

// The parameters are taken by value so that they live in the coroutine frame across each co_await,
// after the caller's own copies may be gone.
awaitable<void> report_usage(UsageReport report, TokenSource tokens, std::shared_ptr<http::Client> client) {
  try {
    if (!client) client = auth::make_http_client();
    http::Request req;
    req.method = "POST";
    req.url = usage_url(report.base_url);
    std::optional<std::string> token;
    if (tokens) {
      auto t = co_await tokens();
      if (t) token = *t;
    }
    req.timeout = std::chrono::seconds(5);
    req.body = usage_body(report);
    req.headers.emplace_back("Content-Type", "application/json");
    // A value that cannot travel as a header is left out rather than sent mangled.
    if (report.app_secret && ws::valid_header_value(*report.app_secret))
      req.headers.emplace_back("X-App-Secret", *report.app_secret);
    if (token && ws::valid_header_value(*token)) req.headers.emplace_back("Authorization", "Bearer " + *token);
    auto res = co_await client->perform_async(std::move(req));
    (void)res;
  } catch (...) {
    // Reports are best effort; a lost one is not made up for.
  }
}

}  // namespace tulor::stt

// Usage reports against a loopback back end.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "fakes/http_server.hpp"
#include "fakes/join.hpp"
#include "fakes/log_recorder.hpp"
#include "stt/usage.hpp"

namespace tulor::stt {
namespace {

using namespace std::chrono_literals;

void run(UsageReport r, TokenSource tokens) {
  auto h = testkit::spawn(report_usage(std::move(r), std::move(tokens)));
  ASSERT_TRUE(testkit::ended_cleanly(h, 20s));
}

TokenSource failing_tokens() {
  return []() -> awaitable<Result<std::string, auth::TokenError>> {
    co_return unexpected(auth::TokenError{auth::TokenError::Kind::Rejected, "not authenticated"});
  };
}
TokenSource fixed_token(std::string t) {
  return [t]() -> awaitable<Result<std::string, auth::TokenError>> { co_return t; };
}

// Headers appear only when there is something to send; the path never doubles its slash.
TEST(UsageReport, HeadersOnlyWhenPresent) {
  fakes::HttpServer server;
  server.route("POST", "/api/usage", [](const fakes::RecordedRequest&) { return fakes::Reply::json(500, "{}"); });
  UsageReport r;
  r.base_url = server.base_url() + "//";
  r.speaker = "M";
  r.ts_ms = 42;
  r.seconds = 30.0;
  r.usd = 0.001;
  run(r, failing_tokens());
  r.app_secret = "s";
  run(r, fixed_token("t0k"));
  r.app_secret = "bad\r\nX-Injected: 1";
  run(r, fixed_token("t0k\n"));
  auto reqs = server.requests_to("/api/usage");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/usage");
  EXPECT_FALSE(reqs[0].header("x-app-secret"));
  EXPECT_FALSE(reqs[0].header("authorization"));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"seconds":30.0,"speaker":"M","ts_ms":42,"usd":0.001})");
  EXPECT_EQ(reqs[1].header("x-app-secret"), "s");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer t0k");
  EXPECT_FALSE(reqs[2].header("x-app-secret"));
  EXPECT_FALSE(reqs[2].header("x-injected"));
  EXPECT_FALSE(reqs[2].header("authorization"));
}

// An unreachable, unusable or failing back end ends the report quietly: the task finishes in time
// without an exception, the failing server is asked once (no retry), and nothing is logged, while
// the recorder demonstrably hears records made on the same threads.
TEST(UsageReport, FailuresEndQuietlyWithoutRetry) {
  fakes::HttpServer failing;
  failing.route("POST", "/api/usage", [](const fakes::RecordedRequest&) { return fakes::Reply::json(503, "{}"); });
  testkit::LogRecorder logs;
  UsageReport r;
  r.speaker = "K";
  for (const std::string base : {std::string("http://127.0.0.1:1"), std::string("not a url"), std::string(""),
                                 failing.base_url()}) {
    SCOPED_TRACE(base);
    r.base_url = base;
    run(r, failing_tokens());
  }
  EXPECT_EQ(failing.requests_to("/api/usage").size(), 1u) << "an error status is not retried";
  for (const auto& e : logs.events()) ADD_FAILURE() << "logged: " << e.message.value_or("?");

  auto probe = testkit::spawn([]() -> awaitable<void> {
    log::warn("tulor_assistant_lib::voxtral", "probe");
    co_return;
  }());
  ASSERT_TRUE(testkit::ended_cleanly(probe, 20s));
  EXPECT_EQ(logs.count("probe"), 1u) << "the recorder hears the runtime's threads";
}

}  // namespace
}  // namespace tulor::stt

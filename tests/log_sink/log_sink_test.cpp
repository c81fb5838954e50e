/*
 * Checks the path of a log event from its text form, through a bounded queue, to JSON batches
 * posted to a local HTTP server. The first tests call the formatting and queueing functions
 * directly; the LogSink tests run the shipping task and judge it by the requests the server
 * recorded. A batch leaves when it holds 32 records or when no record has arrived for the quiet
 * time, so the tests choose that time to make one rule or the other fire. Each of them ends by
 * closing the sender and then joining the task. The last test starts the built program as a child
 * process and looks for its first line.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "core/json.hpp"
#include "fakes/http_server.hpp"
#include "fakes/rigs.hpp"
#include "fakes/runtime.hpp"
#include "log_sink/log_sink.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tulor::log_sink {
namespace {

using namespace std::chrono_literals;
using fakes::HttpServer;
using fakes::Reply;

log::Event event(std::optional<std::string> msg, std::vector<log::Field> fields, log::Level level = log::Level::Info) {
  return log::Event{level, "tulor_assistant_lib::x", std::move(msg), std::move(fields)};
}

// Fields go in brackets after a message but stand bare when there is none, and they keep the order
// in which they were given.
TEST(RecordMessage, FieldsJoinTheMessageAsTheShippedTextSays) {
  struct Case {
    log::Event e;
    std::string want;
  } cases[] = {
      {event("started", {{"count", 3}, {"who", "Ann"}}), "started [count=3 who=Ann]"},
      {event(std::nullopt, {{"n", std::uint64_t{7}}, {"ok", true}}), "n=7 ok=true"},
      {event(std::nullopt, {}), ""},
      {event("x", {{"ratio", 0.5}}), "x [ratio=0.5]"},
      // a "message" field with a text replaces the message; as an integer it is an ordinary field
      {event(std::nullopt, {{"message", "from field"}, {"k", "v"}}), "from field [k=v]"},
      {event("m", {{"message", 5}}), "m [message=5]"},
      {event("m", {{"neg", -4}, {"off", false}}), "m [neg=-4 off=false]"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_message(c.e), c.want);
}

// The expected text is compared byte for byte, so key order, spacing and escaping all count; an
// empty batch still carries its events array and session id.
TEST(BatchJson, KeysInAscendingOrderAndCompact) {
  std::vector<LogRecord> batch{{1700000000123, "INFO", "t", "hello \"q\""}};
  EXPECT_EQ(batch_json("17-42", batch),
            R"({"events":[{"level":"INFO","message":"hello \"q\"","target":"t","ts_ms":1700000000123}],"session_id":"17-42"})");
  EXPECT_EQ(batch_json("s", {}), R"({"events":[],"session_id":"s"})");
}

TEST(ForwardLogEvent, NeverWaitsAndDropsWhenFull) {
  // With room for 4 and 100 events, 96 are dropped. The first one out is i=0, so a full queue
  // refuses the newcomer and keeps what it already holds.
  auto [tx, rx] = BoundedQueue<LogRecord>::make(4);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) forward_log_event(event("x", {{"i", i}}), tx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // a bound against hangs, not a speed check
  EXPECT_EQ(rx.size(), 4u);
  std::optional<LogRecord> r;
  ASSERT_EQ(rx.try_recv(r), Receiver<LogRecord>::TryResult::Item);
  EXPECT_EQ(r->message, "x [i=0]");
  EXPECT_EQ(r->level, "INFO");
  EXPECT_EQ(r->target, "tulor_assistant_lib::x");
  EXPECT_GT(r->ts_ms, 1600000000000ull);
}

// The test keeps the sending end; closing tx is what lets the task finish, so close it before
// joining.
struct SinkRun {
  Sender<LogRecord> tx;
  rt::JoinHandle<void> task;
};

SinkRun start_sink(const std::string& base, std::optional<std::string> secret, SinkOptions opts) {
  auto [tx, rx] = BoundedQueue<LogRecord>::make(kQueueCapacity);
  auto task = testkit::spawn(run_log_sink(std::move(rx), base, std::move(secret), "100-7", opts));
  return {std::move(tx), std::move(task)};
}

std::size_t events_in(const fakes::RecordedRequest& r) { return json::parse(r.body).at("events").size(); }

// 40 events split into 32 sent at once and 8 sent after the quiet second.
TEST(LogSink, FullBatchAtOnceThenRemainderAfterQuiet) {
  HttpServer server;
  server.route("POST", "/api/logs", [](const auto&) { return Reply::json(200, "{}"); });
  SinkOptions opts;
  opts.quiet = 1000ms;
  // The extra slash on the base checks that joining it to the path does not double it.
  auto run = start_sink(server.base_url() + "/", std::string("sec-1"), opts);
  for (int i = 0; i < 40; ++i) forward_log_event(event("e" + std::to_string(i), {}), run.tx);

  ASSERT_TRUE(server.wait_for_requests(1, 10s, "/api/logs"));
  auto reqs = server.requests_to("/api/logs");
  EXPECT_EQ(events_in(reqs[0]), 32u);
  ASSERT_TRUE(server.wait_for_requests(2, 10s, "/api/logs"));
  reqs = server.requests_to("/api/logs");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(events_in(reqs[1]), 8u);

  // One "/" before api/logs even with a trailing "/" on the base; headers as the back end expects.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/api/logs");
    EXPECT_EQ(r.header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(r.header("x-app-secret"), std::optional<std::string>("sec-1"));
    EXPECT_EQ(r.header("authorization"), std::nullopt);
  }
  const Json first = json::parse(reqs[0].body);
  EXPECT_EQ(first.at("session_id"), "100-7");
  EXPECT_EQ(first.at("events")[0].at("message"), "e0");
  EXPECT_EQ(first.at("events")[31].at("message"), "e31");  // queue order kept
  // Closing the sender ends the task; the join has a limit, so a task that failed to end would
  // fail the test instead of hanging it.
  run.tx.close();
  EXPECT_TRUE(run.task.join_blocking(10s));
}

TEST(LogSink, SteadyTrickleWaitsForAFullBatch) {
  HttpServer server;
  server.route("POST", "/api/logs", [](const auto&) { return Reply::json(200, "{}"); });
  SinkOptions opts;
  // The 31 records take about 3.1 s, twice the quiet time. A timer started at the first record and
  // not restarted by later ones would have posted by then.
  opts.quiet = 1500ms;  // records arrive every 100 ms: the quiet time never runs out
  auto run = start_sink(server.base_url(), std::nullopt, opts);
  for (int i = 0; i < 31; ++i) {
    forward_log_event(event("t", {}), run.tx);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(server.requests_to("/api/logs").empty());
  // This is record 32, which fills the batch, so the post no longer depends on the quiet time.
  forward_log_event(event("t", {}), run.tx);
  ASSERT_TRUE(server.wait_for_requests(1, 10s, "/api/logs"));
  const auto reqs = server.requests_to("/api/logs");
  EXPECT_EQ(events_in(reqs[0]), 32u);
  EXPECT_EQ(reqs[0].header("x-app-secret"), std::nullopt);  // no secret configured: no header
  run.tx.close();
  EXPECT_TRUE(run.task.join_blocking(10s));
}

TEST(LogSink, RecordsQueuedBeforeTheTaskStartsAreDelivered) {
  HttpServer server;
  server.route("POST", "/api/logs", [](const auto&) { return Reply::json(200, "{}"); });
  // The queue is filled before any task reads it, so both events must wait there and then leave
  // together, in order, in the first post.
  auto [tx, rx] = BoundedQueue<LogRecord>::make(kQueueCapacity);
  forward_log_event(event("early-1", {}), tx);
  forward_log_event(event("early-2", {}), tx);
  SinkOptions opts;
  opts.quiet = 200ms;
  auto task = testkit::spawn(run_log_sink(std::move(rx), server.base_url(), std::nullopt, "s", opts));
  ASSERT_TRUE(server.wait_for_requests(1, 10s, "/api/logs"));
  const Json body = json::parse(server.requests_to("/api/logs")[0].body);
  ASSERT_EQ(body.at("events").size(), 2u);
  EXPECT_EQ(body.at("events")[1].at("message"), "early-2");
  tx.close();
  EXPECT_TRUE(task.join_blocking(10s));
}

TEST(LogSink, DeadOrHungBackEndLosesOnlyItsBatch) {
  HttpServer server;
  // Atomic because the handler runs on the server's side while the test thread goes on.
  std::atomic<int> calls{0};
  server.route("POST", "/api/logs", [&](const auto&) {
    if (calls++ == 0) {
      Reply r;
      r.hold_open = true;  // the first post never gets an answer
      r.delay = 60s;
      return r;
    }
    return Reply::json(500, "{}");
  });
  SinkOptions opts;
  opts.quiet = 100ms;
  // Far shorter than the 60 s delay, so the task gives up on the first post well within the 10 s
  // allowed for the second.
  opts.request_timeout = 500ms;
  auto run = start_sink(server.base_url(), std::nullopt, opts);
  forward_log_event(event("lost", {}), run.tx);
  ASSERT_TRUE(server.wait_for_requests(1, 10s, "/api/logs"));
  // While the post hangs, logging goes on without waiting and records queue up.
  for (int i = 0; i < 5; ++i) forward_log_event(event("later", {}), run.tx);
  ASSERT_TRUE(server.wait_for_requests(2, 10s, "/api/logs"));
  const auto reqs = server.requests_to("/api/logs");
  const Json second = json::parse(reqs[1].body);
  // Five events, not six: the batch that timed out is not sent again, and the records queued
  // meanwhile go out together.
  EXPECT_EQ(second.at("events").size(), 5u);
  EXPECT_EQ(second.at("events")[0].at("message"), "later");
  run.tx.close();
  EXPECT_TRUE(run.task.join_blocking(10s));
}

TEST(LogSink, UnreachableBackEndDoesNotStopTheTask) {
  // A port nobody listens on: every post fails, the task keeps draining the queue.
  std::uint16_t dead_port;
  {
    HttpServer probe;
    dead_port = probe.port();
  }
  SinkOptions opts;
  opts.quiet = 50ms;
  opts.request_timeout = 500ms;
  auto run = start_sink("http://127.0.0.1:" + std::to_string(dead_port), std::nullopt, opts);
  // 70 records do not fit in one batch of 32, so the task has to carry on after a failed post to
  // empty the queue.
  for (int i = 0; i < 70; ++i) forward_log_event(event("x", {}), run.tx);
  run.tx.close();
  EXPECT_TRUE(run.task.join_blocking(20s));  // drained and ended despite every post failing
}

// The real program: its start-up line with the session id reaches the back end named by
// TULOR_ASSISTANT_BACKEND_URL.
TEST(StartUp, ShipsTheStartingLineToTheConfiguredBackEnd) {
  TULOR_REQUIRE_DISPLAY();
  HttpServer server;
  server.route("POST", "/api/logs", [](const auto&) { return Reply::json(200, "{}"); });
  const std::string bin = std::string(TULOR_BINARY_DIR) + "/tulor-assistant";
  const std::string url_env = "TULOR_ASSISTANT_BACKEND_URL=" + server.base_url();
  // An inherited value for the back end is left out, because with two entries of the same name the
  // child could read the wrong one.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TULOR_ASSISTANT_BACKEND_URL=", 0) != 0) env_store.emplace_back(*e);
  env_store.push_back(url_env);
  env_store.push_back("NO_COLOR=1");
  std::vector<char*> envp;
  // The pointers refer to the strings inside env_store, so it must be complete by now: adding to
  // it later could move them.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
  pid_t pid;
  // posix_spawn returns the error number itself, and 0 means the child was started.
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  bool found = false;
  std::string session;
  // Polls for about 15 s, 150 rounds of 100 ms. Each round reads all recorded requests again,
  // since the line may share its batch with others or come in a later one.
  for (int i = 0; i < 150 && !found; ++i) {
    for (const auto& r : server.requests_to("/api/logs")) {
      const Json body = json::parse(r.body);
      for (const auto& ev : body.at("events")) {
        const std::string msg = ev.at("message");
        if (msg.rfind("tulor-assistant starting", 0) == 0) {
          found = true;
          session = body.at("session_id");
          EXPECT_EQ(msg, "tulor-assistant starting [session_id=" + session + "]");
          EXPECT_EQ(ev.at("level"), "INFO");
          EXPECT_EQ(ev.at("target"), "tulor_assistant_lib::root");
        }
      }
    }
    if (!found) std::this_thread::sleep_for(100ms);
  }
  // The child is stopped and reaped before the assertion below, which would otherwise leave it
  // running when the line is not found.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(found) << "no start-up line shipped";
  EXPECT_NE(session.find('-'), std::string::npos);
  // The part after the first hyphen must be the child's process id, which ties the line to this
  // run.
  EXPECT_EQ(session.substr(session.find('-') + 1), std::to_string(pid));
}

}  // namespace
}  // namespace tulor::log_sink

/*
 * Drives the whole update flow against a fake HTTP server and a temporary installation. The
 * fixture serves a feed and a package, points the options at them and records the `update-status`
 * events in `statuses`; a test then calls `run` and compares the stages, the last status and the
 * files on disk. Statuses are guarded by `mu`, restarts by the lock inside `RestartLog`. Routes
 * must be set before `run`, and `statuses` cleared before a further run whose stages are read
 * alone. `ProgressThrottle` is tested on its own, without the server.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "fakes/app_services.hpp"
#include "core/json.hpp"
#include "fakes/http_server.hpp"
#include "fakes/join.hpp"
#include "fakes/minisign_signer.hpp"
#include "cmd/commands.hpp"
#include "events/events.hpp"
#include "update/package.hpp"
#include "update/update_flow.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tulor;
using namespace tulor::update;
using fakes::HttpServer;
using fakes::Reply;
using fakes::TestSigningKey;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fills the buffer from a linear congruential generator with a fixed seed, taking the top byte of
// each state. Unsigned overflow wraps by definition, so the same size gives the same bytes in
// every call; a signature over one build then fits another build of the same package.
std::string big_binary(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return s;
}

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tulor-flow-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A reused process id could leave an earlier run's files under the same name; these would
    // spoil the count of entries in `root`.
    fs::remove_all(root);
    app = root / "tulor-assistant";
    fs::create_directories(app);
    std::ofstream(app / kInstallMarker) << "0.1.52\n";
    std::ofstream(app / kExecutableName) << "old binary";

    state = app::AppState::create(
        events::Emitter([this](const std::optional<std::string>& target, const std::string& name, const std::string& payload) {
          if (name != "update-status") return;
          std::lock_guard lk(mu);
          EXPECT_FALSE(target.has_value());
          // Ordered parsing keeps the members as they were sent, which the order check in the
          // first test relies on.
          statuses.push_back(json::parse_ordered(payload));
          if (statuses.back()["stage"] == "installed") installed_at = std::chrono::steady_clock::now();
        }));
    options.updater.endpoint = server.base_url() + "/updates/latest.json";
    options.updater.pubkey = key.configured_pubkey();
    options.updater.current_version = "0.1.52";
    options.updater.allow_loopback_http = true;
    options.updater.install_dir = app;
    options.idle_poll = 10ms;
    // The restart runs on the runtime after the flow has returned, so it may come after its test has
    // ended: it counts into a record of its own test, never into a later test's fixture.
    options.restart = [log = restart_log] {
      std::lock_guard lk(log->mu);
      ++log->count;
      log->at = std::chrono::steady_clock::now();
      log->cv.notify_all();
    };
  }
  void TearDown() override { fs::remove_all(root); }

  // A fatal assertion in a helper ends the helper alone: after a timeout the test is marked
  // failed, but its next lines still run.
  void run() {
    auto h = testkit::spawn(run_update_flow(state, options));
    ASSERT_TRUE(testkit::ended_cleanly(h, 60s)) << "update flow";
  }

  /// Offers version 0.1.53 with `package`, signed by `signer`.
  std::string offer(const std::string& package, const std::string& signature, bool content_length = true) {
    // The handler holds copies, because it runs after `offer` has returned and the caller's
    // strings may be gone.
    server.route("GET", "/pkg/tulor-assistant-0.1.53.tulorpkg", [package, content_length](const auto&) {
      Reply r;
      r.headers = {{"Content-Type", "application/octet-stream"}};
      if (content_length) {
        r.body = package;
      } else {
        // A body sent in pieces goes out without a content length; 700,000 bytes make seven
        // pieces.
        for (std::size_t i = 0; i < package.size(); i += 100000) r.pieces.push_back({0ms, package.substr(i, 100000)});
      }
      return r;
    });
    OJson feed = {{"version", "0.1.53"},
                  {"notes", "исправления"},
                  {"platforms",
                   {{"linux-x86_64",
                     {{"url", server.base_url() + "/pkg/tulor-assistant-0.1.53.tulorpkg"}, {"signature", signature}}}}}};
    std::string body = feed.dump();
    server.route("GET", "/updates/latest.json", [body](const auto&) { return Reply::json(200, body); });
    return package;
  }

  // Consecutive `downloading` reports collapse into one, since their number depends on the package
  // size. Any other repeat stays visible, so a second `checking` would show.
  std::vector<std::string> stages() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& s : statuses) {
      std::string st = s["stage"];
      if (st == "downloading" && !out.empty() && out.back() == "downloading") continue;
      out.push_back(st);
    }
    return out;
  }
  OJson last() {
    std::lock_guard lk(mu);
    return statuses.back();
  }
  // Tests the count, not the wake-up itself, so a restart that came before the call returns true
  // at once. False means that the timeout passed without one.
  bool wait_restart(std::chrono::milliseconds timeout) {
    std::unique_lock lk(restart_log->mu);
    return restart_log->cv.wait_for(lk, timeout, [&] { return restart_log->count > 0; });
  }
  int restarts() {
    std::lock_guard lk(restart_log->mu);
    return restart_log->count;
  }
  // Holds the clock's epoch until a restart has happened, so call it after `wait_restart` has
  // returned true.
  std::chrono::steady_clock::time_point restart_at() {
    std::lock_guard lk(restart_log->mu);
    return restart_log->at;
  }

  HttpServer server;
  TestSigningKey key = TestSigningKey::generate();
  app::AppStatePtr state;
  UpdateFlowOptions options;
  fs::path root, app;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OJson> statuses;
  struct RestartLog {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::shared_ptr<RestartLog> restart_log = std::make_shared<RestartLog>();
  std::chrono::steady_clock::time_point installed_at;
};

// Uses the executable name that the installer demands; `README` carries the new version so that a
// test can see the new files in place.
std::string test_package(std::size_t binary_size) {
  return write_package({{false, "tulor-assistant", 0755, big_binary(binary_size)}, {false, "README", 0644, "0.1.53"}});
}

}  // namespace

TEST_F(UpdateFlowTest, ValidUpdateIsReportedInstalledAndRestartsAfterTheDelay) {
  // Two separate builds: the signature fits the served package because `test_package` gives the
  // same bytes for the same size.
  const std::string pkg = offer(test_package(1'000'000), key.sign(test_package(1'000'000)));
  run();
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "available", "downloading", "installing", "installed"}));
  std::vector<OJson> downloading;
  {
    std::lock_guard lk(mu);
    for (const auto& s : statuses) {
      EXPECT_EQ(s["current"], "0.1.52");
      if (s["stage"] == "downloading") downloading.push_back(s);
    }
    // Members in their fixed order.
    std::vector<std::string> keys;
    // All seven members are present even in the first status; a version not known yet is null
    // rather than left out.
    for (auto it = statuses[0].begin(); it != statuses[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"stage", "current", "latest", "bytes_downloaded", "total_bytes", "error",
                                               "elapsed_ms"}));
    EXPECT_TRUE(statuses[0]["latest"].is_null());
    EXPECT_EQ(statuses.back()["latest"], "0.1.53");
    EXPECT_TRUE(statuses.back()["bytes_downloaded"].is_null());
  }
  // Progress: throttled to 256 KiB steps, the last report at the announced total.
  ASSERT_GE(downloading.size(), 2u);
  // One report for the first chunk, one per full step and one at the total: 1,000,000 bytes at
  // 262,144 a step allow 1 + 3 + 1 = 5.
  EXPECT_LE(downloading.size(), 1 + pkg.size() / ProgressThrottle::kStep + 1);
  for (std::size_t i = 0; i < downloading.size(); ++i) {
    EXPECT_EQ(downloading[i]["total_bytes"], pkg.size());
    EXPECT_EQ(downloading[i]["latest"], "0.1.53");
    // The last report is exempt, because it comes at the total however little has arrived since
    // the one before.
    if (i > 0 && i + 1 < downloading.size())
      EXPECT_GE(downloading[i]["bytes_downloaded"].get<std::uint64_t>() - downloading[i - 1]["bytes_downloaded"].get<std::uint64_t>(),
                ProgressThrottle::kStep);
  }
  EXPECT_EQ(downloading.back()["bytes_downloaded"], pkg.size());

  EXPECT_EQ(read(app / "README"), "0.1.53");
  EXPECT_EQ(read(app / kInstallMarker), "0.1.53\n");
  ASSERT_TRUE(wait_restart(10s));
  EXPECT_GE(restart_at() - installed_at, 600ms);

  // No second run once an update is installed.
  std::size_t before = statuses.size();
  // The same state is used again; it remembers the installation, so the flow ends without
  // reporting even `checking`.
  run();
  EXPECT_EQ(statuses.size(), before);
  EXPECT_EQ(restarts(), 1);
}

TEST_F(UpdateFlowTest, PackageFailuresEndInAnErrorAndLeaveTheOldVersion) {
  const auto other = TestSigningKey::generate();
  const std::string pkg = test_package(300'000);
  const struct {
    const char* name;
    std::string signature;
    const char* error;
  } cases[] = {
      {"bad signature", key.sign(pkg + "tampered"), "установка не удалась: signature verification failed"},
      {"wrong key", other.sign(pkg), "установка не удалась: the package was signed with another key"},
      {"not a signature", "garbage", "установка не удалась: malformed signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statuses.clear();
    offer(pkg, c.signature);
    run();
    auto st = stages();
    EXPECT_EQ(st.front(), "checking");
    EXPECT_EQ(st.back(), "error");
    // For the unreadable signature only the first and last stages are fixed; how far the flow gets
    // in between is left open.
    if (std::string(c.name) != "not a signature")
      EXPECT_EQ(st, (std::vector<std::string>{"checking", "available", "downloading", "installing", "error"}));
    auto e = last();
    EXPECT_EQ(e["latest"], "0.1.53");
    // `rfind` from position 0 matches only at the start, so this is a prefix test and further
    // causes may follow.
    EXPECT_EQ(e["error"].get<std::string>().rfind(c.error, 0), 0u) << e["error"];
    EXPECT_EQ(read(app / kExecutableName), "old binary");
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(restarts(), 0);
}

TEST_F(UpdateFlowTest, MissingPackageEndsInAnError) {
  offer("unused", key.sign("unused"));
  // Replaces the route set by `offer`, while the feed stays valid: the update is found, and the
  // status code stops it before any `downloading` report.
  server.route("GET", "/pkg/tulor-assistant-0.1.53.tulorpkg", [](const auto&) { return Reply::text(404, ""); });
  run();
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "available", "error"}));
  EXPECT_EQ(last()["error"], "установка не удалась: the package download answered with status 404");
  EXPECT_EQ(read(app / kExecutableName), "old binary");
}

TEST_F(UpdateFlowTest, NoUpdateAndUnusableFeeds) {
  // 204: nothing offered.
  server.route("GET", "/updates/latest.json", [](const auto&) { return Reply{204}; });
  run();
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "up_to_date"}));
  EXPECT_TRUE(last()["latest"].is_null());
  EXPECT_TRUE(last()["error"].is_null());

  // The same version as the running one.
  statuses.clear();
  // The package address and signature are dummies; with equal versions the flow must finish
  // without using them.
  server.route("GET", "/updates/latest.json", [](const auto&) {
    return Reply::json(200, R"({"version":"0.1.52","platforms":{"linux-x86_64":{"url":"https://x/p","signature":"s"}}})");
  });
  run();
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "up_to_date"}));

  // A feed that is not JSON.
  statuses.clear();
  server.route("GET", "/updates/latest.json", [](const auto&) { return Reply::text(200, "<html>"); });
  run();
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "error"}));
  EXPECT_EQ(last()["error"].get<std::string>().rfind("проверка не удалась: the update feed is invalid → ", 0), 0u)
      << last()["error"];

  // Nobody listening: the error and its causes, outermost first.
  statuses.clear();
  std::uint16_t dead_port;
  {
    // The server leaves scope before the flow runs, which frees its port, so a connection to that
    // number finds no listener.
    HttpServer gone;
    dead_port = gone.port();
  }
  options.updater.endpoint = "http://127.0.0.1:" + std::to_string(dead_port) + "/updates/latest.json";
  run();
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "error"}));
  EXPECT_EQ(last()["error"].get<std::string>().rfind(
                "проверка не удалась: the update feed could not be fetched → error sending request: ", 0),
            0u)
      << last()["error"];

  // The updater cannot be built.
  const struct {
    std::string endpoint, pubkey, error;
  } unusable[] = {
      {server.base_url() + "/updates/latest.json", "", "сервис обновлений недоступен: no update public key is configured"},
      {"http://updates.example/latest.json", key.configured_pubkey(),
       "сервис обновлений недоступен: the update feed must be an https address: http://updates.example/latest.json"},
  };
  for (const auto& u : unusable) {
    statuses.clear();
    options.updater.endpoint = u.endpoint;
    options.updater.pubkey = u.pubkey;
    run();
    // Even a configuration error comes after `checking`, so a listener sees the same opening as in
    // a run that reaches the server.
    EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "error"}));
    EXPECT_EQ(last()["error"], u.error);
  }
  EXPECT_EQ(restarts(), 0);
}

TEST_F(UpdateFlowTest, DownloadWithoutContentLengthReportsNullTotals) {
  const std::string pkg = test_package(700'000);
  offer(pkg, key.sign(pkg), /*content_length=*/false);
  run();
  ASSERT_EQ(stages().back(), "installed");
  // Take the lock only after `stages()`, which locks `mu` itself; the mutex is not recursive.
  std::lock_guard lk(mu);
  for (const auto& s : statuses)
    if (s["stage"] == "downloading") EXPECT_TRUE(s["total_bytes"].is_null());
}

TEST(ProgressThrottle, ReportsFirstEveryQuarterMebibyteAndTheTotal) {
  // Feeds 1,000,000 bytes in chunks of 65,536, the last one 16,960, and collects the counts at
  // which a report came.
  auto run = [](std::optional<std::uint64_t> total) {
    ProgressThrottle t;
    std::vector<std::uint64_t> at;
    for (std::uint64_t got = 0; got < 1'000'000;) {
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(65536, 1'000'000 - got));
      got += len;
      if (auto r = t.on_chunk(len, total)) {
        EXPECT_EQ(r->received, got);
        EXPECT_EQ(r->total, total);
        at.push_back(r->received);
      }
    }
    return at;
  };
  // The first chunk reports at 65,536, then every fourth one, 262,144 bytes later: 327,680,
  // 589,824, 851,968. The next step would fall at 1,114,112, beyond the end, so the closing report
  // appears only when the total is known.
  EXPECT_EQ(run(1'000'000), (std::vector<std::uint64_t>{65536, 327680, 589824, 851968, 1000000}));
  EXPECT_EQ(run(std::nullopt), (std::vector<std::uint64_t>{65536, 327680, 589824, 851968}));
}

TEST_F(UpdateFlowTest, RestartWaitsForCaptureAndDictationToEnd) {
  const std::string pkg = test_package(10'000);
  offer(pkg, key.sign(pkg));
  // Short against the 300 ms waits below, so a missing restart there means it was held back, not
  // merely late.
  options.restart_delay = 10ms;
  {
    // The guard must be gone before `run`, since the flow depends on the capture state to decide
    // whether to restart; hence the inner block.
    auto s = state->capture.lock();
    s->status.running = true;
    s->stop_or_start_in_progress = true;
    state->dictation.lock()->phase = app::AskDictationState::Phase::Running;
  }
  run();  // returns once the restart is deferred
  ASSERT_EQ(stages().back(), "installed");
  EXPECT_FALSE(wait_restart(300ms));
  state->capture.lock()->status.running = false;
  EXPECT_FALSE(wait_restart(300ms));  // the capture is still stopping
  state->capture.lock()->stop_or_start_in_progress = false;
  EXPECT_FALSE(wait_restart(300ms));  // dictation still running
  state->dictation.lock()->phase = app::AskDictationState::Phase::Idle;
  EXPECT_TRUE(wait_restart(10s));
  EXPECT_EQ(restarts(), 1);
}

TEST_F(UpdateFlowTest, OnlyOneRunAtATime) {
  server.route("GET", "/updates/latest.json", [](const auto&) {
    Reply r{204};
    // The delay keeps the first run inside its request, so the second one meets it while busy.
    r.delay = 800ms;
    return r;
  });
  auto first = testkit::spawn(run_update_flow(state, options));
  ASSERT_TRUE(server.wait_for_requests(1, 10s, "/updates/latest.json"));
  run();  // the second run finds the first one busy and ends at once
  ASSERT_TRUE(testkit::ended_cleanly(first, 30s));
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "up_to_date"}));
  EXPECT_EQ(server.requests_to("/updates/latest.json").size(), 1u);
  // Once finished, a new run may start.
  run();
  EXPECT_EQ(server.requests_to("/updates/latest.json").size(), 2u);
}

TEST_F(UpdateFlowTest, StartupCheckWaitsBeforeTheFirstRequest) {
  server.route("GET", "/updates/latest.json", [](const auto&) { return Reply{204}; });
  // Taken before the spawn, so the measured time cannot fall short of the real wait.
  const auto start = std::chrono::steady_clock::now();
  auto h = testkit::spawn(startup_update_check(state, options, 300ms));
  ASSERT_TRUE(server.wait_for_requests(1, 10s, "/updates/latest.json"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_TRUE(testkit::ended_cleanly(h, 10s));
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "up_to_date"}));
}

TEST_F(UpdateFlowTest, CheckForUpdatesNowRepliesNull) {
  const cmd::Command* c = tulor::testing::find_command("check_for_updates_now");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->args.empty());
  auto* body = std::get_if<cmd::AsyncBody>(&c->body);
  ASSERT_NE(body, nullptr);
  // The call gets the fixture's state but not its `options`, so the outcome is left open: the test
  // asks just for `checking` first and some stage after it.
  auto h = testkit::spawn((*body)(cmd::CallContext{"home", state, "s"}, cmd::Args{}));
  OJson out;
  ASSERT_TRUE(testkit::ended_cleanly(h, 90s, &out));
  EXPECT_TRUE(out.is_null());
  auto st = stages();
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st.front(), "checking");
}

// Health check, diagnostics and the start-up warm-ups.
#include <gmock/gmock.h>

#include "diagnostics/diagnostics.hpp"
#include "core/log.hpp"
#include "fakes/join.hpp"
#include "fakes/log_recorder.hpp"
#include "harness.hpp"
#include "core/log_texts.hpp"

namespace tulor::testing {
namespace {

using ::testing::HasSubstr;

// The base SetUp points the address variables at the loopback server. This one clears them again,
// so a test starts with no address in the environment and sets what it needs. The recorder is
// built idle and started last, so records written during set-up are not captured.
class DiagnosticsTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    unsetenv("TULOR_ASSISTANT_BACKEND_URL");
    unsetenv("VELMORA_BACKEND_URL");
    logs.start();
  }
  testkit::LogRecorder logs{log::kDefaultDirectives, /*start_now=*/false};
};

TEST_F(DiagnosticsTest, HealthReportForReplies) {
  // The two slashes added here must not reach the reported url, which is expected to be the bare
  // base followed by one "/health".
  setenv("TULOR_ASSISTANT_BACKEND_URL", (server.base_url() + "//").c_str(), 1);
  auto r = call("test_backend", Json::object(), "main");
  ASSERT_TRUE(r.value);
  auto& v = *r.value;
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["stage"], "response");
  EXPECT_EQ(v["status"], 200);
  EXPECT_EQ(v["body"], R"({"status":"ok"})");
  EXPECT_EQ(v["url"], server.base_url() + "/health");
  // Comparing the whole key list, order included, makes an added, lost or renamed field fail even
  // when the values above are right.
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "elapsed_ms", "ok", "stage", "status", "url"}));
  EXPECT_EQ(server.requests_to("/health").size(), 1u);
  // The fixture is signed in, yet the health request must carry neither the bearer token nor any
  // other header of the application's own.
  EXPECT_TRUE(own_headers(server.requests_to("/health")[0]).empty());

  std::string body;
  // Each letter takes two bytes in UTF-8, so the body is 1400 bytes. The expected cut at 1000
  // bytes falls after 500 whole letters and splits none.
  for (int i = 0; i < 700; ++i) body += "ё";
  server.route("GET", "/health", [&](const fakes::RecordedRequest&) { return fakes::Reply::text(503, body); });
  r = call("test_backend", Json::object(), "home");
  EXPECT_EQ((*r.value)["ok"], false);
  EXPECT_EQ((*r.value)["status"], 503);
  EXPECT_EQ((*r.value)["body"], body.substr(0, 1000));
}

TEST_F(DiagnosticsTest, HealthReportWhenSendingFails) {
  // Nothing is expected to listen on port 1, so the request fails before there is a reply. The
  // report then names the "send" stage and has no status key at all.
  setenv("TULOR_ASSISTANT_BACKEND_URL", "http://127.0.0.1:1/", 1);
  auto r = call("test_backend", Json::object(), "main");
  ASSERT_TRUE(r.value);
  auto& v = *r.value;
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["stage"], "send");
  EXPECT_EQ(v["url"], "http://127.0.0.1:1/health");
  EXPECT_THAT(v["error"].get<std::string>(), HasSubstr(" → "));
  EXPECT_FALSE(v.contains("status"));
}

TEST_F(DiagnosticsTest, SourcesOfAddressAndSecret) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string url_source, secret_source;
    bool secret_present;
  };
  // Source and presence are judged separately. An address variable set to an empty string still
  // counts as runtime_env, and a secret of three blanks is runtime_env as well but is not reported
  // as present.
  const std::vector<Case> cases = {
      {{}, "compile_time", "missing", false},
      {{{"TULOR_ASSISTANT_BACKEND_URL", ""}}, "runtime_env", "missing", false},
      {{{"VELMORA_BACKEND_URL", "http://x"}}, "runtime_env", "missing", false},
      {{{"TULOR_ASSISTANT_APP_SECRET", "   "}}, "compile_time", "runtime_env", false},
      {{{"VELMORA_APP_SECRET", "v"}}, "compile_time", "runtime_env", true},
      {{{"TULOR_ASSISTANT_APP_SECRET", ""}, {"VELMORA_APP_SECRET", "v"}}, "compile_time", "missing", true},
  };
  for (const auto& c : cases) {
    // Variables stay set for the whole process, so each row first clears all four names, or it
    // would inherit those of the row before.
    for (const char* k : {"TULOR_ASSISTANT_BACKEND_URL", "VELMORA_BACKEND_URL", "TULOR_ASSISTANT_APP_SECRET", "VELMORA_APP_SECRET"})
      unsetenv(k);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    auto r = call("get_diagnostics", Json::object(), "main");
    ASSERT_TRUE(r.value);
    SCOPED_TRACE(json::dump(*r.value));
    EXPECT_EQ((*r.value)["backend_url_source"], c.url_source);
    EXPECT_EQ((*r.value)["app_secret_source"], c.secret_source);
    EXPECT_EQ((*r.value)["app_secret_present"], c.secret_present);
    EXPECT_EQ(json::dump(*r.value).find("\"v\""), std::string::npos);  // the secret itself never shows
  }
  // This report repeats the address as configured, trailing slash included, unlike the url in the
  // health report.
  setenv("TULOR_ASSISTANT_BACKEND_URL", "http://127.0.0.1:5/", 1);
  EXPECT_EQ((*call("get_diagnostics", Json::object()).value)["backend_url"], "http://127.0.0.1:5/");
}

TEST_F(DiagnosticsTest, ShowsWhereTheVoiceModelWasFound) {
  auto r = call("get_diagnostics", Json::object(), "home");
  ASSERT_TRUE(r.value);
  const auto& model = (*r.value)["vad_model"];
  ASSERT_TRUE(model.is_string()) << json::dump(*r.value);
  // The file itself is compared and not the spelling of its path, so a symbolic link or a relative
  // part in the reported path does no harm.
  EXPECT_TRUE(std::filesystem::equivalent(model.get<std::string>(),
                                          std::string(TULOR_BINARY_DIR) + "/share/tulor-assistant/silero_vad.onnx"));
}

TEST_F(DiagnosticsTest, WarmUpsOnlyLog) {
  setenv("TULOR_ASSISTANT_BACKEND_URL", server.base_url().c_str(), 1);
  auto h = testkit::spawn(diagnostics::prewarm_backend(services.auth));
  ASSERT_TRUE(testkit::ended_cleanly(h, std::chrono::seconds(30)));
  auto ok = logs.first(log::texts::kPrewarmBackendOk);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->target, "tulor_assistant_lib::diagnostics");
  ASSERT_EQ(ok->fields.size(), 3u);
  // Fields are looked up by position, so reordering them in the log call breaks this test.
  // std::get also requires the status to be stored as a 64-bit integer.
  EXPECT_EQ(ok->fields[0].name, "status");
  EXPECT_EQ(std::get<std::int64_t>(ok->fields[0].value), 200);
  EXPECT_EQ(std::get<std::string>(ok->fields[2].value), "HTTP/1.1");

  // An unreachable back end must leave the task ending cleanly as before, with the failure visible
  // only as a warning record.
  setenv("TULOR_ASSISTANT_BACKEND_URL", "http://127.0.0.1:1", 1);
  h = testkit::spawn(diagnostics::prewarm_backend(services.auth));
  ASSERT_TRUE(testkit::ended_cleanly(h, std::chrono::seconds(30)));
  auto failed = logs.first(log::texts::kPrewarmBackendFailed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::Warn);
}

}  // namespace
}  // namespace tulor::testing

// The dispatcher's refusals and threads, the built-in command lists, the link pattern and capture
// hiding's file and commands.
#include <algorithm>
#include <regex>
#include <thread>

#include "build_config.hpp"
#include "core/files.hpp"
#include "core/url.hpp"
#include "cmd/builtin_commands.hpp"
#include "cmd/commands.hpp"
#include "shell_fixture.hpp"
#include "stealth/stealth.hpp"
#include "fakes/cpu_time.hpp"

namespace tulor::testing {
namespace {

// Both probe bodies count here as their first step. Tests set it to 0 just before a call, so 0
// afterwards proves that the call was refused ahead of the body, and 1 proves a single run. It is
// atomic because the asynchronous body runs on the runtime while the test thread reads the count.
std::atomic<int> g_body_runs{0};
// Filled in by probe_sync with the thread it ran on. A test resets it to the default id, which
// belongs to no running thread, so a later match can only come from a new call.
std::thread::id g_sync_thread;

// Returns the label from the context and the arguments under separate keys, so a test can tell the
// window the dispatcher named from a "window" that the page put in its payload. The arguments go
// through text to become an OJson.
OJson probe_sync(cmd::CallContext& ctx, const cmd::Args& args) {
  ++g_body_runs;
  g_sync_thread = std::this_thread::get_id();
  OJson out = OJson::object();
  out["window"] = ctx.window;
  out["args"] = OJson::parse(args.values.dump());
  return out;
}

// Context and arguments are taken by value because a coroutine's frame can outlive the caller's
// objects; references could dangle once it is resumed. The count goes up before the throw, so a
// failing call still counts as one run.
awaitable<OJson> probe_async(cmd::CallContext ctx, cmd::Args args) {
  ++g_body_runs;
  if (args.has("fail")) throw cmd::CommandError("probe failed");
  co_return OJson(ctx.window);
}



// Adds an open and a home-only probe in both the synchronous and the asynchronous form, so that
// each rule can be checked on both paths through the dispatcher.
class Dispatch : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // A third value of true in an argument's entry makes it optional. test_probe_home_async
    // declares just the optional "fail", so a payload of {"count": 1} suits it too: the unknown
    // key is ignored, and one payload serves both home-only probes.
    table.add(std::vector<cmd::Command>{
        cmd::Command{"test_probe_sync",
                     {{"count", cmd::ArgType::U32}, {"cap", cmd::ArgType::U64, true}, {"name", cmd::ArgType::Text, true}},
                     cmd::SyncBody(probe_sync)},
        cmd::Command{"test_probe_async", {{"fail", cmd::ArgType::Bool, true}}, cmd::AsyncBody(probe_async)},
        cmd::Command{"test_probe_home", {{"count", cmd::ArgType::U32}}, cmd::SyncBody(probe_sync), cmd::kHomeOnly},
        cmd::Command{"test_probe_home_async", {{"fail", cmd::ArgType::Bool, true}}, cmd::AsyncBody(probe_async),
                     cmd::kHomeOnly},
    });
  }
};

// The near misses differ from a real name by case, a trailing space or a missing ending, so a
// lookup that trimmed, folded case or took prefixes would fail here. The reply repeats the name
// untouched: for "get_app_version " it has two spaces before "not found".
TEST_F(Dispatch, UnknownNamesAreRejectedWithoutMatching) {
  for (const char* name : {"GET_APP_VERSION", "get_app_version ", "get_app", "", "plugin:window|show"}) {
    auto r = call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.text, std::string("command ") + name + " not found");
  }
}

// One payload for test_probe_sync. error_part is a fragment that the refusal must contain, and it
// is not looked at when ok is true.
struct ArgCase {
  const char* what;
  Json payload;
  bool ok;
  const char* error_part;
};

TEST_F(Dispatch, ArgumentsAreDecodedBeforeTheBodyRuns) {
  // The u32 rows sit on both sides of the limit: 4294967295 is 2^32 - 1 and passes, 4294967296 is
  // one more and is refused. Null counts as absent, which is fine for the optional "cap" and
  // "name" but an error for the required "count". A JSON array as the whole payload is treated as
  // bytes, not as named arguments.
  const ArgCase cases[] = {
      {"minimal", {{"count", 1}}, true, ""},
      {"optional null", {{"count", 1}, {"cap", nullptr}, {"name", nullptr}}, true, ""},
      {"extra keys ignored", {{"count", 1}, {"other", "x"}}, true, ""},
      {"u32 max", {{"count", 4294967295ull}}, true, ""},
      {"missing required", Json::object(), false, "missing required key count"},
      {"required null", {{"count", nullptr}}, false, "`count`"},
      {"u32 too large", {{"count", 4294967296ull}}, false, "out of range"},
      {"negative", {{"count", -1}}, false, "negative"},
      {"fraction", {{"count", 1.5}}, false, "`count`"},
      {"text for number", {{"count", "1"}}, false, "`count`"},
      {"u64 fraction", {{"count", 1}, {"cap", 2.5}}, false, "`cap`"},
      {"bytes payload", Json::array({1, 2}), false, "bytes payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter is shared by the whole file, so it has to be cleared for each row; otherwise a
    // run from an earlier row would be counted against this one.
    g_body_runs = 0;
    auto r = call("test_probe_sync", c.payload, "main");
    EXPECT_EQ(r.ok, c.ok) << r.text;
    if (!c.ok) {
      EXPECT_NE(r.text.find(c.error_part), std::string::npos) << r.text;
      EXPECT_NE(r.text.find("test_probe_sync"), std::string::npos) << "names the command: " << r.text;
      EXPECT_EQ(g_body_runs, 0);
    } else {
      EXPECT_EQ(g_body_runs, 1);
    }
  }
}

TEST_F(Dispatch, SyncOnCallerThreadAsyncOnRuntimeOneReplyEach) {
  g_sync_thread = {};
  ASSERT_TRUE(call("test_probe_sync", {{"count", 2}}).ok);
  EXPECT_EQ(g_sync_thread, std::this_thread::get_id());

  // Three endings of an asynchronous call: a result arrives as JSON text, hence the quotes around
  // main; the text of a CommandError arrives as it is, without quotes; and "yes" for a Bool is
  // refused while decoding, so the reply names the argument instead of saying "probe failed".
  auto a = call("test_probe_async", Json::object(), "main");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "\"main\"");
  auto b = call("test_probe_async", {{"fail", true}});
  EXPECT_EQ(b.text, "probe failed");
  auto c = call("test_probe_async", {{"fail", "yes"}});
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.text.find("`fail`"), std::string::npos);

  // Several in flight at once all get their one reply.
  std::vector<std::shared_ptr<RecordingResponder>> rs;
  // Each call has a responder of its own, so a reply delivered to the wrong call would leave one
  // responder waiting and give another two.
  for (int i = 0; i < 16; ++i) {
    rs.push_back(std::make_shared<RecordingResponder>());
    cmd::handle_call(table, cmd::Call{"test_probe_async", Json::object(), "home", nullptr, rs.back()});
  }
  // All the responders are waited for before any count is read, which leaves the early calls some
  // time to show a second reply.
  for (auto& r : rs) EXPECT_TRUE(r->wait().ok);
  for (auto& r : rs) EXPECT_EQ(r->replies(), 1);

  // A table made without a runtime answers synchronous calls and refuses asynchronous ones plainly,
  // without running them.
  cmd::CommandTable bare(cmd::CallScope{app::AppState::create(), nullptr, "s"});
  bare.add(cmd::Command{"test_probe_async", {}, cmd::AsyncBody(probe_async)});
  bare.add(cmd::Command{"test_probe_sync", {{"count", cmd::ArgType::U32}}, cmd::SyncBody(probe_sync)});
  // Cleared once for the two calls that follow. The 1 expected at the end is therefore the
  // synchronous run alone, and shows that the refused asynchronous body was not entered.
  g_body_runs = 0;
  auto refused = std::make_shared<RecordingResponder>();
  cmd::handle_call(bare, cmd::Call{"test_probe_async", Json::object(), "main", nullptr, refused});
  auto answer = refused->wait();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "no runtime for asynchronous command `test_probe_async`");
  auto sync = std::make_shared<RecordingResponder>();
  cmd::handle_call(bare, cmd::Call{"test_probe_sync", Json{{"count", 1}}, "main", nullptr, sync});
  EXPECT_TRUE(sync->wait().ok);
  EXPECT_EQ(g_body_runs, 1);
}

TEST_F(Dispatch, CallerLabelComesFromTheCallNotThePayload) {
  // A page in `main` that claims to be `home` in its arguments is still `main`.
  auto r = call("home_minimize", {{"window", "home"}, {"label", "home"}}, "main");
  // home_minimize refuses with a text of its own, without the "unauthorized: " that the table's
  // window rule puts in front.
  EXPECT_EQ(r.text, "home window only");
  auto probe = call("test_probe_sync", {{"count", 1}, {"window", "home"}}, "main");
  EXPECT_EQ(Json::parse(probe.text)["window"], "main");
}

// The window rule: exact label, checked once the arguments are decoded and before the body runs, for
// synchronous and asynchronous commands alike.
TEST_F(Dispatch, WindowRuleRefusesEveryOtherLabelBeforeTheBody) {
  for (const char* name : {"test_probe_home", "test_probe_home_async"}) {
    SCOPED_TRACE(name);
    // The labels that are nearly "home" guard the exact comparison: ignoring case or trimming
    // spaces would let "HOME" or "home " through.
    for (const char* w : {"main", "Home", "HOME", "home ", ""}) {
      g_body_runs = 0;
      auto r = call(name, {{"count", 1}}, w);
      EXPECT_FALSE(r.ok) << w;
      EXPECT_EQ(r.text, "unauthorized: home window only") << w;
      EXPECT_EQ(g_body_runs, 0) << w;
    }
    g_body_runs = 0;
    EXPECT_TRUE(call(name, {{"count", 1}}, "home").ok);
    EXPECT_EQ(g_body_runs, 1);
  }
  // This call breaks two rules at once, a wrong window and text for a number. The reply names the
  // argument, which fixes the order: decoding first, then the window rule, then the body.
  auto bad = call("test_probe_home", {{"count", "x"}}, "main");
  EXPECT_NE(bad.text.find("`count`"), std::string::npos) << "arguments are decoded first: " << bad.text;
}

// The shell's built-ins are commands of the application's table, reached behind the configuration's
// per-window lists.
TEST_F(Dispatch, BuiltinsAreCommandsOfTheApplicationTable) {
  // The pointer belongs to the table, and the variant inside the command tells how it runs.
  // Holding a SyncBody means that minimize runs on the calling thread.
  const auto* c = table.find("plugin:window|minimize");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(std::holds_alternative<cmd::SyncBody>(c->body));
  EXPECT_EQ(json::dump(cmd::call(table, "plugin:app|version", Json::object(), "main")), "\"0.1.52\"");
  // cmd::call throws its refusal, where the fixture's call returns it as text. With an empty table
  // even a built-in that "main" may use is not found, so there is no second route to it beside the
  // table.
  const cmd::CommandTable bare;
  try {
    cmd::call(bare, "plugin:app|version", Json::object(), "main");
    ADD_FAILURE() << "a built-in outside the table ran";
  } catch (const cmd::CommandError& e) {
    EXPECT_STREQ(e.what(), "Command plugin:app|version not found");
  }
}

// A page's event reaches the pages with its payload as sent, to all windows or to one, however many
// keys it has: the built-in runs on the main thread, so the payload must not cost more than a pass.
TEST_F(Dispatch, PageEventsCarryTheirPayloadWhole) {
  add_home();
  Json payload = Json::object();
  // With 100000 keys, any work that grows with the square of their number shows up: searching the
  // keys already copied for each new one would take about 100000 * 100000 / 2, or 5 billion
  // comparisons.
  for (int i = 0; i < 100000; ++i) payload["k" + std::to_string(i)] = i;
  payload["nested"] = {{"list", {1, "two", nullptr}}, {"flag", true}};
  // The reference text is made before the calls, since the fake shell records payloads as JSON
  // text. An exact match also proves that order, nested values and null survive.
  const std::string want = json::dump(payload);
  fake.clear_records();
  // Sync built-ins run on the calling thread: its processor time is theirs (a fraction of a second;
  // writing the payload out and parsing it again with a search per key took 19 s each).
  const auto started = testkit::thread_cpu_time();
  EXPECT_EQ(cmd::call(table, "plugin:event|emit", {{"event", "page-note"}, {"payload", payload}}, "main"), nullptr);
  EXPECT_EQ(cmd::call(table, "plugin:event|emit_to", {{"target", "home"}, {"event", "page-note"}, {"payload", payload}},
                      "main"),
            nullptr);
  // The limit covers both calls together. It is measured in this thread's processor time, not by
  // the clock, so other load on the machine does not use it up.
  EXPECT_LT(testkit::thread_cpu_time() - started, std::chrono::seconds(4)) << "slower than linear in the keys";
  const auto events = fake.events();
  ASSERT_EQ(events.size(), 2u);
  // An empty target stands for all windows, as emit names none; emit_to leaves its label here.
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[1].target, std::optional<std::string>("home"));
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "page-note");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both texts, each about 1.5 MB
    // long (100000 keys at some 15 characters).
    EXPECT_TRUE(e.payload == want) << "the payload changed on the way";
  }
  // Without a payload the pages get null.
  cmd::call(table, "plugin:event|emit", {{"event", "page-ping"}}, "main");
  EXPECT_EQ(fake.events().back().payload, "null");
}

// The application's home-only commands and the refusal each gives the overlay.
TEST_F(Dispatch, HomeOnlyCommandsRefuseTheOverlayWithTheirText) {
  // The texts are compared whole, and the commands do not share one wording. The payloads carry
  // proper arguments because decoding comes before the window rule: a missing argument would bring
  // a decoding error in place of the refusal expected here.
  const struct {
    const char* name;
    Json payload;
    const char* refusal;
  } cases[] = {
      {"start_ask_dictation", Json::object(), "Диктовка доступна только в главном окне."},
      {"stop_ask_dictation", Json::object(), "Диктовка доступна только в главном окне."},
      {"home_minimize", Json::object(), "home window only"},
      {"home_set_resizable", {{"resizable", true}}, "home window only"},
      {"auth_session", Json::object(), "unauthorized: home window only"},
      {"keycloak_login", Json::object(), "unauthorized: home window only"},
      {"keycloak_logout", Json::object(), "unauthorized: home window only"},
      {"kesta_api_request", {{"method", "GET"}, {"path", "/api/v1/users/me"}}, "unauthorized: home window only"},
      {"kesta_upload_avatar", {{"fileName", "a.png"}, {"mime", "image/png"}, {"dataBase64", "iVBO"}},
       "unauthorized: home window only"},
      {"kesta_delete_avatar", Json::object(), "unauthorized: home window only"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.payload, "main");
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.text, c.refusal) << c.name;
  }
  // The list is checked in both directions: a command with a window rule but no row above fails,
  // and so does a row whose command has no rule in the table. A new home-only command therefore
  // needs a row with its refusal.
  for (const auto& name : application_table().names()) {
    const bool home_only = std::any_of(std::begin(cases), std::end(cases), [&](const auto& c) { return name == c.name; });
    EXPECT_EQ(table.find(name)->window.only != nullptr, home_only) << name << ": a window rule not listed here";
  }
}

TEST_F(Dispatch, NoStateNoCommand) {
  cmd::CommandTable stateless;
  // The probe has to be taken out of the fixture's table before that table is replaced on the next
  // line, which discards the commands it held. Replacing it makes the fixture's call go through a
  // table that was made without a scope.
  stateless.add(*table.find("test_probe_sync"));
  table = std::move(stateless);
  g_body_runs = 0;
  auto r = call("test_probe_sync", {{"count", 1}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("not managed"), std::string::npos);
  EXPECT_EQ(g_body_runs, 0);
}

// A name added twice is a wiring fault: the start-up fails naming the command instead of letting the
// later command answer in place of the earlier one.
TEST(CommandTable, ARepeatedNameFailsWithTheNameAndKeepsTheFirstCommand) {
  cmd::CommandTable t;
  // Takes a name the application also uses and gives it an answer that can be recognised, so that
  // the check at the end can tell which of the two commands stayed.
  t.add(cmd::Command{"get_app_version", {}, cmd::SyncBody([](cmd::CallContext&, const cmd::Args&) { return OJson("mine"); })});
  try {
    root::add_application_commands(t, complete_services({}));
    FAIL() << "the second get_app_version was taken";
  } catch (const cmd::DuplicateCommand& e) {
    EXPECT_STREQ(e.what(),
                 "command `get_app_version` is added to the command table twice: each command name must belong to one module");
  }
  // The body is taken from the table and run directly, without the dispatcher, so a default
  // context is enough. Getting "mine" proves that the failed addition did not replace the earlier
  // command.
  cmd::CallContext ctx;
  EXPECT_EQ(std::get<cmd::SyncBody>(t.find("get_app_version")->body)(ctx, cmd::Args{}), OJson("mine"));

  cmd::CommandTable twice;
  const auto services = complete_services({});
  root::add_application_commands(twice, services);
  EXPECT_THROW(root::add_application_commands(twice, services), cmd::DuplicateCommand);

  // So are services without the runtime, the state, the sign-in or the update guard the modules are
  // built on.
  for (auto strip : {+[](app::Services& s) { s.runtime = nullptr; }, +[](app::Services& s) { s.state = nullptr; }, +[](app::Services& s) { s.auth = nullptr; },
                     +[](app::Services& s) { s.update_guard = nullptr; }, +[](app::Services& s) { s.audio = nullptr; },
                     +[](app::Services& s) { s.vad = nullptr; }, +[](app::Services& s) { s.quick_settings = nullptr; }}) {
    // A fresh copy for each pass, so that exactly one service is missing at a time. The unary plus
    // turns each lambda into a plain function pointer, which gives the list a single element type.
    auto partial = services;
    strip(partial);
    cmd::CommandTable empty;
    EXPECT_THROW(root::add_application_commands(empty, partial), std::logic_error);
    // An empty table shows that the services are checked before the first command is added, so a
    // failed start leaves no half-filled table behind.
    EXPECT_EQ(empty.size(), 0u);
  }
}

// The application's table holds the modules' commands and nothing a test adds for itself.
TEST_F(Dispatch, TestCommandsStayInTheTestsTable) {
  const auto product = application_table();
  for (const char* name : {"get_app_version", "start_capture", "keycloak_login", "check_for_updates_now"})
    EXPECT_NE(product.find(name), nullptr) << name;
  for (const char* name : {"test_probe_sync", "test_probe_async", "test_channel_echo", "test_whoami"})
    EXPECT_EQ(product.find(name), nullptr) << name;
  // The 4 is the number of probes added in SetUp; adding or removing a probe there changes it.
  EXPECT_EQ(table.size(), product.size() + 4);
}

TEST_F(Dispatch, OpenOverlayResumeRecordNeedsBothFields) {
  // The resume record has elapsedSec but lacks capSeconds. The reply must name the missing field,
  // and the meeting state read afterwards must show neither a meeting nor a pending start.
  auto r = call("open_overlay", {{"meetingId", "m1"}, {"resume", {{"elapsedSec", 3}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("capSeconds"), std::string::npos) << r.text;
  EXPECT_FALSE(state->meeting.lock()->current_meeting_id) << "no state changes";
  EXPECT_FALSE(state->meeting.lock()->pending_autostart);
}

TEST(Permissions, PerWindowListsOfBuiltInCommands) {
  const auto perms = config::build_app_context().permissions;
  // The totals cover the whole lists, so a permission gained or lost outside the rows below is
  // noticed as well. Changing a window's permissions means updating its total here.
  EXPECT_EQ(config::builtin_commands_for(perms, "main").size(), 108u);
  EXPECT_EQ(config::builtin_commands_for(perms, "home").size(), 105u);
  struct Case {
    const char* id;
    bool main, home;
  };
  const Case cases[] = {
      {"plugin:window|set_size", true, false},       {"plugin:window|set_position", true, false},
      {"plugin:window|set_always_on_top", true, false}, {"plugin:window|maximize", false, true},
      {"plugin:window|unmaximize", false, true},     {"plugin:updater|check", true, false},
      {"plugin:process|restart", true, false},       {"plugin:process|exit", true, false},
      {"plugin:opener|open_url", false, true},       {"plugin:oauth|start", false, true},
      {"plugin:shell|open", true, true},             {"plugin:autostart|enable", true, true},
      {"plugin:window|start_dragging", true, true},  {"plugin:window|minimize", true, true},
      {"plugin:window|close", true, true},           {"plugin:event|listen", true, true},
      {"plugin:window|show", false, false},          {"plugin:window|hide", false, false},
      {"plugin:window|set_focus", false, false},     {"plugin:window|set_content_protected", false, false},
      {"plugin:global-shortcut|register", false, false}, {"get_app_version", false, false},
  };
  for (const auto& c : cases) {
    // check_builtin returns the refusal text and an empty string when the command is allowed,
    // hence the comparison of empty() with the expected flag.
    EXPECT_EQ(config::check_builtin(perms, c.id, "main").empty(), c.main) << c.id;
    EXPECT_EQ(config::check_builtin(perms, c.id, "home").empty(), c.home) << c.id;
  }
  EXPECT_EQ(config::check_builtin(perms, "plugin:window|set_size", "home"),
            "Command plugin:window|set_size not allowed by ACL");
  // Both windows may minimize, so this refusal is due to the label alone: a window without a list
  // of its own gets nothing.
  EXPECT_EQ(config::check_builtin(perms, "plugin:window|minimize", "evil"),
            "Command plugin:window|minimize not allowed by ACL");
}

TEST(Configuration, OverlayWindowAndIdentity) {
  const auto ctx = config::build_app_context();
  const auto& w = ctx.config.main_window;
  EXPECT_EQ(ctx.config.identifier, "com.tulorvane.tulor-assistant");
  EXPECT_EQ(ctx.config.version, "0.1.52");
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(560, 400));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(320, 200));
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.content_protected);
}

// The pages' policy names only what they really reach: their own files, the crash-report origin
// (connections) and the web platform's origin (the user's photo); everything else is refused.
TEST(Configuration, ContentPolicyFromTheBuildSettings) {
  // The part of the policy that the build settings do not change. It starts with "; " because it
  // is appended straight after the img-src value.
  const std::string fixed =
      "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; frame-src 'none'; object-src 'none'; base-uri 'self'; "
      "form-action 'self'; frame-ancestors 'none'";
  struct Case {
    const char* dsn;
    const char* site;
    const char* connect;
    const char* img;
  };
  // Each address is cut down to its origin: the key before "@", the path and a trailing slash go,
  // while a port such as 18790 stays. An address that is refused adds nothing, and the directive
  // keeps its fixed sources, such as 'self' alone for connections.
  const Case cases[] = {
      {"", "https://tulorvane.ru", "'self'", "'self' data: blob: https://tulorvane.ru"},
      {"https://0123abcd@o1.reports.example/42", "https://tulorvane.ru/", "'self' https://o1.reports.example",
       "'self' data: blob: https://tulorvane.ru"},
      {"http://key@127.0.0.1:18790/7", "http://127.0.0.1:18790", "'self' http://127.0.0.1:18790",
       "'self' data: blob: http://127.0.0.1:18790"},
      // Nothing that could widen the policy gets in: other schemes, spaces, separators.
      {"ftp://x@reports.example/1", "https://a.example; script-src *", "'self'", "'self' data: blob:"},
      {"https://x@ /1", "javascript:alert(1)", "'self'", "'self' data: blob:"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::page_policy(c.dsn, c.site),
              std::string("default-src 'self'; connect-src ") + c.connect + "; img-src " + c.img + fixed)
        << c.dsn << " " << c.site;
  EXPECT_EQ(config::build_app_context().config.csp, config::content_policy());
}

TEST(Configuration, LinkPattern) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The refused rows each miss by one detail: a port, a "?" straight after the host with no "/",
  // extra text before or after a listed host, or another character in place of a dot. A mailto:
  // link needs at least one character after the colon.
  const Case cases[] = {
      {"https://mail.google.com", true},
      {"https://mail.yandex.ru/", true},
      {"https://mail.google.com/mail/u/0/#inbox?x=1", true},
      {"mailto:user@example.org", true},
      {"http://mail.google.com", false},
      {"https://mail.google.com:8443/", false},
      {"https://evilmail.google.com", false},
      {"https://mail.google.com.evil.org", false},
      {"https://mail.google.com?x", false},
      {"https://mail.googleXcom", false},
      {"mailto:", false},
      {"mailto:a b@c", false},
      {"mailto:<a@b>", false},
      {"mailto:a\"@b", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config::link_allowed(c.url), c.ok) << c.url;
}

// The link rule written as a regular expression, as a reference for the linear check: an https
// address on one of the listed hosts (ports dropped, only letters, digits, "-" and "." kept), or a
// mailto: address without white space, '<', '>' or '"'.
std::string link_rule_pattern() {
  std::string alt;
  for (const char* address : {build::kKeycloakRealmUrl, build::kSiteUrl, "https://mail.google.com", "https://mail.yandex.ru"}) {
    // An address that cannot be parsed adds no alternative to the pattern.
    auto u = url::parse(address);
    if (!u) continue;
    std::string host;
    // An unescaped dot would match any character. mail.google.com becomes mail\.google\.com, which
    // keeps "mail.googleXcom" out.
    for (char c : u->host)
      if (c == '.') host += "\\.";
      else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') host += c;
    alt += (alt.empty() ? "" : "|") + host;
  }
  // In ECMAScript "." does not match a line feed or a carriage return, so a path holding either is
  // refused. The linear check has to do the same.
  return "^((https://(" + alt + ")(/.*)?)|(mailto:[^\\s<>\"]+))$";
}

// The linear check accepts exactly what the regular expression accepts: every link built from the
// rule's pieces and awkward characters is judged by both.
TEST(Configuration, LinkCheckAgreesWithThePattern) {
  const std::regex re(link_rule_pattern(), std::regex::ECMAScript);
  const std::vector<std::string> heads = {"https://mail.google.com", "https://mail.yandex.ru", "https://127.0.0.1",
                                          "https://mail.google.co", "https://", "http://mail.google.com",
                                          "HTTPS://mail.google.com", "mailto:", "mailto", "MAILTO:", "", "x"};
  const std::vector<std::string> tails = {"", "/", "/a?b#c", "a", "?q", ":443/", "/\n", "/x\ry", "\n",
                                          "/\u2028", "/\xe2\x80\xa8", "u@x", " ", "\t", "\v", "\f", "<", ">",
                                          "\"", "a b", "\xc3\xa9", std::string(1, '\0'), "/a\0b", "mail.google.com"};
  int checked = 0;
  for (const auto& h : heads)
    for (const auto& t : tails)
      for (const auto& t2 : tails) {
        const std::string url = h + t + t2;
        // The first disagreement ends the test, and the link is shown as JSON so that control
        // characters in it can be read.
        ASSERT_EQ(config::link_allowed(url), std::regex_match(url, re)) << json::dump(Json(url));
        ++checked;
      }
  // 12 heads and 24 tails used twice give 12 * 24 * 24 = 6912 links. The lower bound catches lists
  // that were cut down by mistake.
  EXPECT_GT(checked, 6000);
}

// A very long link is judged without deep recursion: a page cannot crash the application with it.
TEST_F(Dispatch, VeryLongLinksAreJudgedWithoutCrashing) {
  // A matcher that recursed once per character would need 300000 frames; at 100 bytes each that is
  // 30 MB, more than the usual 8 MB stack on Linux.
  const std::string local(300'000, 'a');
  EXPECT_TRUE(config::link_allowed("mailto:" + local + "@example.org"));
  EXPECT_TRUE(config::link_allowed("https://mail.google.com/" + local));
  // The forbidden character comes after the long run, so the whole run has to be walked before the
  // link can be refused.
  EXPECT_FALSE(config::link_allowed("mailto:" + local + " @example.org"));
  EXPECT_FALSE(config::link_allowed("https://mail.google.com/" + local + "\n"));
  try {
    // "home" has this command on its list, so the refusal comes from the link rule and not from
    // the permissions.
    cmd::call(table, "plugin:shell|open", Json{{"path", "mailto:" + local + "<"}}, "home");
    ADD_FAILURE() << "a link out of scope was opened";
  } catch (const cmd::CommandError& e) {
    EXPECT_STREQ(e.what(), "the link is not in the allowed scope");
  }
}

class Stealth : public ShellFixture {};

TEST_F(Stealth, FileParsing) {
  struct Case {
    const char* content;
    std::optional<bool> want;
  };
  // An empty result means that the file holds no usable choice, which must stay distinct from a
  // stored false. White space and extra keys are accepted; the string "false", a missing or
  // repeated key, text after the object, and anything that is not an object are not.
  const Case cases[] = {
      {R"({"enabled":true})", true},
      {" {\"enabled\" : false, \"x\": 1}\n", false},
      {R"({"enabled":"false"})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"enabled":false} x)", std::nullopt},
      {R"({"enabled":false,"enabled":true})", std::nullopt},
      {"[true]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stealth::parse_stealth_file(c.content), c.want) << c.content;
}

TEST_F(Stealth, FirstRunDefaultsOnAndFileStaysAbsent) {
  auto r = call("get_stealth_mode");
  EXPECT_EQ(r.text, "true");
  EXPECT_TRUE(logged("stealth: no persisted state — first run, default ON"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / config::kIdentifier / "stealth.json"));
  // Both situations answer true, so the log line is what separates a first run from a damaged
  // file. The absent file has to be tested first, since this line creates it.
  write_stealth(R"({"enabled":"false"})");
  EXPECT_EQ(call("get_stealth_mode").text, "true");
  EXPECT_TRUE(logged("stealth: file unreadable/corrupt — fallback ON"));
}

TEST_F(Stealth, SetStealthModeAppliesStoresAndAnnounces) {
  ASSERT_TRUE(fake.build_tray(false));
  auto home = add_home(true);
  // "main" is hidden and "home" is shown, so one switch covers both branches: the shown window
  // changes at once, the hidden one keeps its protection for now.
  main->visible = false;
  ASSERT_TRUE(call("set_stealth_mode", {{"enabled", false}}).ok);
  std::string content = *files::read_file(dir_ / config::kIdentifier / "stealth.json");
  EXPECT_EQ(content, R"({"enabled":false})");
  // 17 bytes is the bare object, with no line break at the end.
  EXPECT_EQ(content.size(), 17u);
  EXPECT_FALSE(home->content_protected);
  EXPECT_TRUE(main->content_protected) << "hidden window untouched until shown";
  EXPECT_TRUE(fake.tray_visible);
  EXPECT_FALSE(state->stealth_enabled.load());
  EXPECT_EQ(fake.events().back().name, "stealth-changed");
  EXPECT_EQ(fake.events().back().payload, "false");
  EXPECT_EQ(call("get_stealth_mode").text, "false");
  // Switching it on keeps the windows out of the taskbar and on every workspace, never the tray away.
  ASSERT_TRUE(call("set_stealth_mode", {{"enabled", true}}).ok);
  EXPECT_TRUE(home->skip_taskbar);
  EXPECT_TRUE(home->all_workspaces);
  EXPECT_TRUE(fake.tray_visible);
  // Looks through the recorded operations because the final state alone would not reveal a tray
  // that was hidden and then shown again.
  for (const auto& op : fake.ops()) EXPECT_NE(op, "tray:set_visible");
}

TEST_F(Stealth, WindowFailureFailsTheSwitchWithoutSaving) {
  auto home = add_home(true);
  // The window has to be visible for the switch to touch it, otherwise the failure set up below
  // would not be reached. The missing file and event then show that the windows are changed before
  // anything is saved or announced.
  main->visible = true;
  fake.fail("main:set_content_protected", "no compositor");
  auto r = call("set_stealth_mode", {{"enabled", false}});
  EXPECT_EQ(r.text, "set_content_protected(false): no compositor");
  EXPECT_FALSE(std::filesystem::exists(dir_ / config::kIdentifier / "stealth.json"));
  EXPECT_TRUE(fake.events().empty());
}

TEST_F(Stealth, FailedSaveIsNotReportedAsSuccess) {
  add_home(true);
  // A regular file where the configuration directory should be: the directory cannot be made.
  const auto blocker = dir_ / "blocker";
  { std::FILE* f = std::fopen(blocker.c_str(), "w"); std::fclose(f); }
  ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  // Set explicitly so that the check after the failed call has a known value to compare with.
  state->stealth_enabled = true;
  auto r = call("set_stealth_mode", {{"enabled", false}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(state->stealth_enabled.load());
  for (const auto& e : fake.events()) EXPECT_NE(e.name, "stealth-changed");
  // The windows are changed before the save is tried, so a failed save has to protect them again;
  // otherwise "home" would stay open to capture while the state still says ON.
  EXPECT_TRUE(fake.window("home")->content_protected) << "windows follow the stored (default) state again";
}

}  // namespace
}  // namespace tulor::testing

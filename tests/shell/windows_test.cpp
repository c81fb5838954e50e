// Home window recovery, the recall shortcut, the overlay commands and the exit path, through the
// fake shell.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "windows/window_commands.hpp"
#include "fakes/runtime.hpp"
#include "root/exit_path.hpp"
#include "app/restart_when_idle.hpp"
#include "audio/vad.hpp"
#include "fakes/log_recorder.hpp"
#include "shell_fixture.hpp"

namespace tulor::testing {
namespace {

using shell::ShortcutState;

// Drives the window code through its real entry points, mostly page commands sent through the
// command table, and then reads the fake shell's windows, operations, events and exit requests.
// The overlay is the window labelled main, and the current meeting in the shared state decides
// which of the two windows an action shows or hides. Later tests cover leaving the program: the
// stop order, the home page's answer, a model still loading and a restart held back by running
// work. Those use threads and bounded waits, while the window tests run on the calling thread.
class Windows : public ShellFixture {};

// The first call finds no home window and builds one; the second finds it and restores it. Both
// read the stored hiding state again, so a change to the file between the calls takes effect.
TEST_F(Windows, RecoverHomeBuildsOrRestoresAndAppliesStoredHiding) {
  write_stealth(R"({"enabled":false})");
  home::recover_home_window(&fake);
  auto home = fake.window("home");
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->visible);
  EXPECT_TRUE(home->focused);
  EXPECT_FALSE(home->content_protected) << "stored state off lifts the protection set at creation";
  EXPECT_EQ(home->desc.width, 1100);
  EXPECT_EQ(home->desc.height, 720);

  // Minimized and hidden: un-minimized, shown, focused again; nothing rebuilt.
  home->minimized = true;
  home->visible = false;
  home->focused = false;
  write_stealth(R"({"enabled":true})");
  // Drops the operations of the first call, so the checks below see the second call alone.
  fake.clear_records();
  home::recover_home_window(&fake);
  EXPECT_FALSE(home->minimized);
  EXPECT_TRUE(home->visible);
  EXPECT_TRUE(home->focused);
  EXPECT_TRUE(home->content_protected);
  EXPECT_TRUE(home->skip_taskbar);
  auto ops = fake.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "build:home"), 0);
  // Un-minimizing has to come before showing and focusing.
  EXPECT_EQ(ops.front(), "home:unminimize");
}

TEST_F(Windows, RecoverHomeBuildFailureIsLoggedAndRetriedNextTime) {
  fake.fail("build:home", "no display");
  home::recover_home_window(&fake);
  EXPECT_FALSE(fake.window("home"));
  EXPECT_TRUE(logged("home window build failed"));
  // The failed build left nothing behind that blocks a new attempt: the same call now succeeds.
  fake.clear_failures();
  home::recover_home_window(&fake);
  EXPECT_TRUE(fake.window("home"));
}

TEST_F(Windows, RecoverHomeGoesOnAfterShowAndStealthFailures) {
  add_home(false);
  fake.fail("home:show", "show broke");
  // The failed show does not end the recovery; it still asks for focus, and the refusal gets its
  // own log line.
  home::recover_home_window(&fake);
  EXPECT_TRUE(logged("home recovery: show failed"));
  EXPECT_FALSE(fake.window("home")->focused) << "a window that stayed hidden cannot take the focus";
  EXPECT_TRUE(logged("home recovery: focus not granted"));

  // Capture hiding fails on the shown window: logged, the rest of the hiding and the focus still happen.
  fake.clear_failures();
  auto home = fake.window("home");
  home->visible = true;
  home->focused = false;
  // Reset by hand so that the checks below prove the second recovery set it.
  home->skip_taskbar = false;
  fake.fail("home:set_content_protected", "no compositor");
  home::recover_home_window(&fake);
  EXPECT_TRUE(logged("home recovery: window stealth apply failed (non-fatal)"));
  EXPECT_TRUE(home->skip_taskbar);
  EXPECT_TRUE(home->focused);
}

// One state of the overlay before the shortcut and the state expected after it. The rows below
// fill the fields by position: meeting, visible, minimized, parked, then the two expected values.
struct RecallCase {
  const char* name;
  bool meeting, visible, minimized, parked;
  bool want_visible, want_parked;
};

TEST_F(Windows, RecallShortcutStates) {
  // Of these states only one hides the overlay: visible, not minimized and not parked. Any other
  // state counts as out of the user's sight and brings it back with the parked flag cleared. The
  // last row shows that visible alone is not enough.
  const RecallCase cases[] = {
      {"on screen -> hidden, parked", true, true, false, false, false, true},
      {"hidden by shortcut -> shown", true, false, false, true, true, false},
      {"hidden otherwise -> shown", true, false, false, false, true, false},
      {"minimized -> shown, unminimized", true, true, true, false, true, false},
      {"on screen but parked -> shown", true, true, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    main->visible = c.visible;
    main->minimized = c.minimized;
    {
      // The guard lives in its own block so that the lock is free before the handler runs, which
      // reads and changes the same fields.
      auto f = state->meeting.lock();
      f->current_meeting_id = c.meeting ? std::optional<std::string>("m1") : std::nullopt;
      f->overlay_parked = c.parked;
    }
    home::on_recall_shortcut(&fake, state, ShortcutState::Pressed);
    EXPECT_EQ(main->visible, c.want_visible);
    EXPECT_FALSE(main->minimized);
    EXPECT_EQ(state->meeting.lock()->overlay_parked, c.want_parked);
    EXPECT_FALSE(fake.window("home")) << "a meeting keeps home closed";
  }
}

TEST_F(Windows, RecallShortcutWithoutMeetingOpensHomeAndIgnoresRelease) {
  main->visible = true;
  // One key press delivers both a press and a release; acting on both would run the action twice.
  home::on_recall_shortcut(&fake, state, ShortcutState::Released);
  EXPECT_FALSE(fake.window("home"));
  home::on_recall_shortcut(&fake, state, ShortcutState::Pressed);
  ASSERT_TRUE(fake.window("home"));
  EXPECT_TRUE(fake.window("home")->visible);
  EXPECT_TRUE(main->visible) << "the overlay is left alone";
  EXPECT_TRUE(logged("recall-shortcut: нет встречи — показать home"));
}

TEST_F(Windows, RecallShortcutFailuresKeepParkedFlag) {
  state->meeting.lock()->current_meeting_id = "m1";
  main->visible = true;
  fake.fail("main:hide", "hide broke");
  home::on_recall_shortcut(&fake, state, ShortcutState::Pressed);
  // The flag follows a successful hide. If it were set after a failed one, the next press would
  // take the visible overlay for a parked one.
  EXPECT_FALSE(state->meeting.lock()->overlay_parked);
  EXPECT_TRUE(logged("recall: hide failed"));

  // The fixture still holds the window object, but the shell no longer finds it by label.
  fake.windows.erase("main");
  home::on_recall_shortcut(&fake, state, ShortcutState::Pressed);
  EXPECT_TRUE(logged("recall: window 'main' not found"));
}

TEST_F(Windows, TopCenterPlacement) {
  using windows::top_center;
  // Half the width left over is (1512 - 1120) / 2 = 196, and the top gap is 16 times the scale,
  // here 32.
  EXPECT_EQ(top_center({0, 0, 1512, 982, 2.0}, {1120, 800}), std::make_pair(196, 32));
  EXPECT_EQ(top_center({0, 0, 1000, 800, 1.0}, {1400, 600}), std::make_pair(0, 16)) << "wider than the monitor";
  // The monitor's origin is added, negative values included. The left over width 1280 - 561 = 719
  // is halved and rounded down to 359, and the gap is 16 * 1.5 = 24.
  EXPECT_EQ(top_center({1920, -200, 1280, 1024, 1.5}, {561, 400}), std::make_pair(1920 + 359, -200 + 24));
  // One pixel too wide: the window stays at the monitor's left edge and does not move beyond it.
  EXPECT_EQ(top_center({-1280, 0, 1280, 720, 1.25}, {1281, 400}), std::make_pair(-1280, 20));
}

TEST_F(Windows, OpenOverlayClaimsSlotPlacesAndStartsMeeting) {
  add_home(true);
  // The fixture's overlay measures 1120 by 800, which gives the position 196, 32 checked below.
  main->monitor = shell::Monitor{0, 0, 1512, 982, 2.0};
  auto r = call("open_overlay", {{"meetingId", "m1"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(std::make_pair(main->x, main->y), std::make_pair(196, 32));
  EXPECT_FALSE(fake.window("home")->visible);
  EXPECT_TRUE(fake.tray_recording == false) << "no tray built";
  EXPECT_EQ(state->meeting.lock()->current_meeting_id, "m1");
  auto events = fake.events();
  ASSERT_FALSE(events.empty());
  // The start event comes last, after the windows have changed, and carries no data. The resume
  // values wait in the state until the page fetches them with take_pending_autostart.
  EXPECT_EQ(events.back().name, "start-meeting");
  EXPECT_EQ(events.back().payload, "null");

  // The same meeting may reopen; another one is refused and the pending start stays.
  EXPECT_TRUE(call("open_overlay", {{"meetingId", "m1"}, {"resume", {{"elapsedSec", 5}, {"capSeconds", 60}}}}).ok);
  auto refused = call("open_overlay", {{"meetingId", "m2"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Сначала завершите текущую встречу");
  EXPECT_FALSE(call("open_overlay").ok) << "no id while a meeting is current";
  // Still the values of m1, so the refused call for m2 did not touch them. Taking also clears
  // them: the second take yields null, and a reloaded page cannot start the same meeting twice.
  EXPECT_EQ(call("take_pending_autostart").text, R"({"elapsedSec":5,"capSeconds":60})");
  EXPECT_EQ(call("take_pending_autostart").text, "null");
  EXPECT_EQ(call("meeting_active").text, "true");
  EXPECT_EQ(call("current_meeting_id").text, "\"m1\"");
}

TEST_F(Windows, OpenOverlayWithoutMeetingKeepsTrayIdleAndPosition) {
  ASSERT_TRUE(fake.build_tray(false));
  // A position that placement would not produce, so an unchanged value shows that the window was
  // not moved.
  main->x = 5;
  main->y = 6;
  ASSERT_TRUE(call("open_overlay").ok);
  EXPECT_FALSE(fake.tray_recording);
  EXPECT_EQ(std::make_pair(main->x, main->y), std::make_pair(5, 6));
  // Without resume data the pending start gets defaults: nothing elapsed and a cap of 10800
  // seconds, which is three hours.
  EXPECT_EQ(call("take_pending_autostart").text, R"({"elapsedSec":0,"capSeconds":10800})");
  EXPECT_EQ(call("current_meeting_id").text, "null");
}

TEST_F(Windows, OpenOverlayTurnsTrayToRecording) {
  ASSERT_TRUE(fake.build_tray(false));
  ASSERT_TRUE(call("open_overlay", {{"meetingId", "m1"}}).ok);
  EXPECT_TRUE(fake.tray_recording);
  EXPECT_EQ(fake.tray_tooltip, "Тулор Ассистент — идёт запись");
  // The fixture's recording hook calls this same function, so the way back to idle is checked on
  // the path the command used.
  home::set_tray_recording(*testkit::runtime(), &fake, false);
  EXPECT_FALSE(fake.tray_recording);
  EXPECT_EQ(fake.tray_tooltip, "Тулор Ассистент");
}

TEST_F(Windows, OpenOverlayParkedRestoreThenTopCenter) {
  main->monitor = shell::Monitor{0, 0, 1512, 982, 2.0};
  state->meeting.lock()->overlay_parked = true;
  ASSERT_TRUE(call("open_overlay", {{"meetingId", "m1"}}).ok);
  auto ops = fake.ops();
  // Opening a parked overlay moves it twice: back from its parked place to 48,48, then to the top
  // centre. The other order would leave it at 48,48.
  auto parked = std::find(ops.begin(), ops.end(), "main:set_position(48,48)");
  auto centred = std::find(ops.begin(), ops.end(), "main:set_position(196,32)");
  ASSERT_NE(parked, ops.end());
  ASSERT_NE(centred, ops.end());
  // Both iterators point into one copy of the operation list, so the smaller one is the earlier
  // call.
  EXPECT_LT(parked, centred);
  EXPECT_FALSE(state->meeting.lock()->overlay_parked);
}

TEST_F(Windows, OpenOverlayFallsBackToPrimaryMonitorOrSkipsPlacement) {
  // The overlay has no monitor of its own here, so the primary one is used. It is 1000 wide
  // against 1120, which puts the window at its left edge, x = 100, with a gap of 16.
  fake.primary = shell::Monitor{100, 0, 1000, 700, 1.0};
  ASSERT_TRUE(call("open_overlay", {{"meetingId", "m1"}}).ok);
  EXPECT_EQ(std::make_pair(main->x, main->y), std::make_pair(100, 16)) << "overlay wider than the primary monitor";

  fake.primary.reset();
  main->x = main->y = 7;
  // The meeting is already current, so this is a reopen. With no monitor at all the command still
  // succeeds and leaves the position alone.
  ASSERT_TRUE(call("open_overlay", {{"meetingId", "m1"}}).ok);
  EXPECT_EQ(std::make_pair(main->x, main->y), std::make_pair(7, 7));
  EXPECT_TRUE(logged("open_overlay: top-center пропущен — монитор/размер не получены (non-fatal)"));
}

TEST_F(Windows, OpenOverlayFailedShowRollsSlotPendingAndTrayBack) {
  ASSERT_TRUE(fake.build_tray(false));
  // An older pending start is put in place to show that the rollback restores the former value and
  // does not simply clear it.
  state->meeting.lock()->pending_autostart = app::ResumeCtx{7, 70};
  // Showing fails after the slot, the pending start and the tray have been changed, so each of
  // them has to be undone. A slot left taken would refuse the next meeting.
  fake.fail("main:show", "show broke");
  auto r = call("open_overlay", {{"meetingId", "m1"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "show broke");
  EXPECT_FALSE(state->meeting.lock()->current_meeting_id);
  EXPECT_EQ(state->meeting.lock()->pending_autostart, (app::ResumeCtx{7, 70}));
  EXPECT_FALSE(fake.tray_recording);
  EXPECT_EQ(fake.tray_tooltip, "Тулор Ассистент");
  EXPECT_TRUE(fake.events().empty()) << "no start-meeting";
}

TEST_F(Windows, OpenOverlayRecreatesMissingMain) {
  fake.windows.erase("main");
  ASSERT_TRUE(call("open_overlay", {{"meetingId", "m1"}}).ok);
  auto m = fake.window("main");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->visible);
  // The recreated window must match the configured overlay, or the page would come up with the
  // wrong frame or size.
  EXPECT_EQ(m->desc.url, "index.html");
  EXPECT_FALSE(m->desc.decorations);
  EXPECT_TRUE(m->desc.transparent);
  EXPECT_EQ(m->desc.min_width, 320);
  EXPECT_TRUE(logged("open_overlay: window 'main' missing — recreating from config"));

  // Recreated but hiding cannot be applied: the new window goes, the slot is given back.
  state->meeting.lock()->current_meeting_id.reset();
  fake.windows.erase("main");
  add_home(true);
  // The failure sits on home, not on the new overlay: hiding is applied to the windows as a whole,
  // and one refusal is enough to give up the recreation. An overlay that might show up in a screen
  // capture is not kept.
  fake.fail("home:set_content_protected", "denied");
  auto r = call("open_overlay", {{"meetingId", "m2"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "recreate overlay: apply_stealth failed: set_content_protected(true): denied");
  EXPECT_FALSE(fake.window("main"));
  EXPECT_FALSE(state->meeting.lock()->current_meeting_id);

  fake.fail("build:main", "cannot build");
  r = call("open_overlay", {{"meetingId", "m3"}});
  // The build error is reported, not the one about an unfinished meeting, which also shows that
  // the failed m2 call gave its slot back.
  EXPECT_EQ(r.text, "recreate overlay window 'main': cannot build");
}

TEST_F(Windows, ReturnToActiveMeetingAndToggleHome) {
  EXPECT_EQ(call("return_to_active_meeting").text, "Нет активной встречи");
  state->meeting.lock()->current_meeting_id = "m1";
  auto home = add_home(true);
  ASSERT_TRUE(call("return_to_active_meeting").ok);
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(home->visible);
  fake.windows.erase("main");
  // The meeting is still current but its window is gone; this has its own error, apart from having
  // no meeting.
  EXPECT_EQ(call("return_to_active_meeting").text, "Окно активной встречи не найдено");

  // toggle from home changes nothing; from main it flips home.
  ASSERT_TRUE(call("toggle_home_window", Json::object(), "home").ok);
  EXPECT_FALSE(home->visible);
  ASSERT_TRUE(call("toggle_home_window", Json::object(), "main").ok);
  EXPECT_TRUE(home->visible);
  ASSERT_TRUE(call("toggle_home_window", Json::object(), "main").ok);
  EXPECT_FALSE(home->visible);
}

TEST_F(Windows, HomeTitleBarCommands) {
  auto home = add_home(true);
  main->visible = true;
  // The title bar commands check the label of the caller, so the overlay's page cannot minimize or
  // resize home.
  EXPECT_EQ(call("home_minimize", Json::object(), "main").text, "home window only");
  EXPECT_EQ(call("home_set_resizable", {{"resizable", false}}, "main").text, "home window only");
  ASSERT_TRUE(call("home_minimize").ok);
  EXPECT_TRUE(home->minimized);
  ASSERT_TRUE(call("home_set_resizable", {{"resizable", false}}).ok);
  EXPECT_FALSE(home->resizable);
  // Makes sure the overlay really is configured as not maximizable, since the next check relies on
  // it.
  ASSERT_FALSE(main->desc.maximizable);
  ASSERT_TRUE(call("home_toggle_maximize", Json::object(), "main").ok);
  EXPECT_TRUE(main->maximized) << "acts on the caller whatever its label, maximizable or not";
  ASSERT_TRUE(call("home_toggle_maximize", Json::object(), "main").ok);
  EXPECT_FALSE(main->maximized);
  // A window that is not resizable cannot be maximized, here as on the real shell.
  EXPECT_EQ(call("home_toggle_maximize").text, "window is not resizable");
  EXPECT_FALSE(home->maximized);
  fake.fail("home:minimize", "wm refused");
  EXPECT_EQ(call("home_minimize").text, "wm refused");
  EXPECT_EQ(call("get_app_version").text, "\"0.1.52\"");
  EXPECT_EQ(call("get_session_id").text, "\"1700000000-42\"");
}

TEST_F(Windows, HomeCloseExitsOnlyWithoutMeetingAndOverlay) {
  auto home = add_home(true);
  // Closing home ends the program only when no meeting is current and the overlay is not visible.
  // The three steps below take away one obstacle at a time.
  state->meeting.lock()->current_meeting_id = "m1";
  ASSERT_TRUE(call("home_close").ok);
  EXPECT_FALSE(home->visible);
  EXPECT_TRUE(fake.exit_requests.empty());

  state->meeting.lock()->current_meeting_id.reset();
  home->visible = true;
  main->visible = true;
  ASSERT_TRUE(call("home_close").ok);
  EXPECT_FALSE(home->visible) << "overlay on screen: hide only";
  EXPECT_TRUE(fake.exit_requests.empty());

  main->visible = false;
  ASSERT_TRUE(call("home_close").ok);
  // The fake records the exit code and keeps running, so the request can be checked.
  EXPECT_EQ(fake.exit_requests, std::vector<int>{0});
}

TEST_F(Windows, CloseOverlayWindowBringsHomeUp) {
  main->visible = true;
  ASSERT_TRUE(call("close_overlay_window", Json::object(), "main").ok);
  EXPECT_FALSE(main->visible);
  // No home window existed before, so closing the overlay builds one; otherwise the user would be
  // left with no window on screen.
  ASSERT_TRUE(fake.window("home"));
  EXPECT_TRUE(fake.window("home")->visible);
}

TEST_F(Windows, TrayAndMenuHandlers) {
  home::on_tray_icon_event(&fake, shell::TrayIconEvent::RightClick);
  // A click arrives as a press and a release; home opens on the release alone.
  home::on_tray_icon_event(&fake, shell::TrayIconEvent::LeftPress);
  EXPECT_FALSE(fake.window("home"));
  home::on_tray_icon_event(&fake, shell::TrayIconEvent::LeftRelease);
  EXPECT_TRUE(fake.window("home"));

  fake.windows.erase("home");
  home::on_app_menu_event(&fake, state, "something_else");
  EXPECT_FALSE(fake.window("home"));
  home::on_app_menu_event(&fake, state, home::kSettingsItemId);
  ASSERT_TRUE(fake.window("home"));
  // The event is sent after home is up, so there is a window to receive it.
  EXPECT_EQ(fake.events().back().name, "open-settings");

  home::on_tray_menu_event(&fake, "tray_quit");
  EXPECT_EQ(fake.exit_requests, std::vector<int>{0});
}

// Dictation stops first, then capture, and then the exit pauses for the given time. The stop steps
// are replaced by recorders, so the list shows their order.
TEST_F(Windows, ExitPathStopsDictationThenCaptureThenWaits) {
  std::vector<std::string> order;
  services.exit_steps.dictation_stop = [&](const app::AppStatePtr& s) {
    EXPECT_EQ(s, state);
    order.push_back("dictation");
  };
  services.exit_steps.capture_stop = [&](const app::AppStatePtr& s) {
    order.push_back("capture");
    // Stands for the last status a stopping capture reports; it must still reach the shell during
    // the exit.
    s->events.emit("capture-status", app::CaptureStatus{}.to_json());
  };
  const auto t0 = std::chrono::steady_clock::now();
  root::on_exit_requested(services, root::ExitTiming{std::chrono::milliseconds(150)});
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(order, (std::vector<std::string>{"dictation", "capture"}));
  // Only the lower limit is checked, since a busy machine may take longer.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_EQ(fake.events().back().name, "capture-status");
}

class Exit : public Windows {
 protected:
  void SetUp() override {
    // The base has to run first: it assigns the command table, and commands added before that
    // would be lost.
    Windows::SetUp();
    root::add_exit_commands(table, gate);
  }
  // Shared by the exit_ready command and exit_after_pages; an answer counts only when both work on
  // the same gate. Each test gets a new one.
  std::shared_ptr<root::ExitGate> gate = std::make_shared<root::ExitGate>();
};

TEST_F(Exit, WaitsForTheHomePageThenGoesOnOnce) {
  add_home(true);
  int went = 0;
  // The bound is far longer than the test should take, so the callback must come from the page's
  // answer and not from the timeout.
  root::exit_after_pages(services, gate, [&] { ++went; }, root::ExitTiming{.pages_bound = std::chrono::seconds(60)});
  EXPECT_EQ(went, 0) << "the home page has not answered";
  ASSERT_FALSE(fake.events().empty());
  EXPECT_EQ(fake.events().back().name, "app-exiting");
  // Addressed to home alone, the one window whose answer is awaited.
  EXPECT_EQ(fake.events().back().target, std::optional<std::string>("home"));

  EXPECT_FALSE(call("exit_ready", Json::object(), "main").ok) << "only the home page answers";
  EXPECT_EQ(went, 0);
  ASSERT_TRUE(call("exit_ready").ok);
  EXPECT_EQ(went, 1);

  // A late or second answer, and a second exit request, do not run the exit path again.
  ASSERT_TRUE(call("exit_ready").ok);
  // The gate has already let one exit through, so this second callback is dropped even after
  // another answer.
  root::exit_after_pages(services, gate, [&] { ++went; });
  ASSERT_TRUE(call("exit_ready").ok);
  EXPECT_EQ(went, 1);
}

TEST_F(Exit, GoesOnWithoutTheHomePageAfterItsBound) {
  std::promise<void> went;
  // No answer comes, so the bound of 50 ms releases the exit. The callback may run on another
  // thread, hence the promise; setting it twice would throw, so the path must run once.
  root::exit_after_pages(services, gate, [&] { went.set_value(); }, root::ExitTiming{.pages_bound = std::chrono::milliseconds(50)});
  ASSERT_EQ(went.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(logs_.wait_for("exit: the home page did not answer in time; exiting without it"));
  EXPECT_TRUE(call("exit_ready").ok) << "an answer after the bound changes nothing";
}

// A capture started just before the exit is still loading its voice-activity model, a load that
// cannot be cancelled: the exit waits for it (bounded) before the process may end.
TEST_F(Windows, ExitWaitsForAVoiceModelStillLoading) {
  // The model file is a pipe: the load stays in the runtime's open of it until this test opens the
  // other end, then reads an empty model and fails.
  const auto dir = std::filesystem::temp_directory_path() / ("tulor-exit-vad-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto model = dir / "silero_vad.onnx";
  // mkfifo fails when the name already exists.
  std::filesystem::remove(model);
  ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
  // The first case allows plenty of time and expects a silent wait; the second gives up after 50
  // ms with the load still held and says so.
  struct Case {
    std::chrono::milliseconds bound;
    const char* said;  // the last thing the exit says about it
  } cases[] = {
      {std::chrono::seconds(60), nullptr},
      {std::chrono::milliseconds(50), "exit: the voice-activity model is still loading"},
  };
  for (const auto& c : cases) {
    // New in each round, so the counts below cover this case alone.
    testkit::LogRecorder logs;
    services.vad = std::make_shared<audio::VadModels>();
    std::thread loader([&] { (void)services.vad->cache.load(model); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The load must be under way before the exit starts, or the exit would find nothing to wait
    // for. The loop gives up after ten seconds and the check below then reports it.
    while (services.vad->cache.loads_under_way() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_EQ(services.vad->cache.loads_under_way(), 1u);
    std::atomic<bool> exited{false};
    std::thread exiting([&] {
      // The pause after the stops is set to zero, so the wait for the model is what holds this
      // exit.
      root::on_exit_requested(services, root::ExitTiming{std::chrono::milliseconds(0), std::chrono::seconds(10), c.bound});
      exited = true;
    });
    EXPECT_TRUE(logs.wait_for("exit: waiting for the voice-activity model to finish loading"));
    if (c.said) {
      // Joining here, before the pipe is opened, proves that the exit ends by its bound alone: the
      // loader is still blocked.
      exiting.join();  // the bound passed with the model still loading
      EXPECT_EQ(logs.count(c.said), 1u);
      EXPECT_EQ(services.vad->cache.loads_under_way(), 1u);
    } else {
      // The loader cannot finish until the pipe is opened below, so an exit that is already over
      // would not have waited.
      EXPECT_FALSE(exited.load());
    }
    { std::ofstream feed(model); }  // the load goes on, and ends
    loader.join();
    // In the second case the thread was joined above, and joining it again would throw.
    if (exiting.joinable()) exiting.join();
    EXPECT_TRUE(exited.load());
    EXPECT_EQ(services.vad->cache.loads_under_way(), 0u);
    EXPECT_EQ(logs.count("exit: the voice-activity model is still loading"), c.said ? 1u : 0u);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(Windows, RestartWaitsForCaptureAndDictationToEnd) {
  testkit::LogRecorder logs;
  state->capture.lock()->status.running = true;
  std::promise<void> restarted;
  std::atomic<bool> done{false};
  // Looks again every 10 ms until nothing would be interrupted. The callback runs away from this
  // thread, so the flag is atomic and the end is signalled by a promise.
  app::restart_when_idle(
      *testkit::runtime(), state,
      [&] {
        done = true;
        restarted.set_value();
      },
      std::chrono::milliseconds(10));
  // While capture runs nothing happens: the restart has seen it and waits; a dictation holds it as
  // well; once both end the restart follows.
  ASSERT_TRUE(logs.wait_for("restart deferred until capture and dictation are idle", 1, std::chrono::seconds(30)));
  EXPECT_FALSE(done.load());
  {
    // The capture lock is held until dictation is marked as running, so capture and dictation are
    // not seen idle together in between, which would let the restart through.
    auto capture = state->capture.lock();
    capture->status.running = false;
    state->dictation.lock()->phase = app::AskDictationState::Phase::Running;
  }
  EXPECT_TRUE(app::restart_would_interrupt(*state));
  EXPECT_FALSE(done.load());
  // The last obstacle goes, and the next look at the state lets the restart run.
  state->dictation.lock()->phase = app::AskDictationState::Phase::Idle;
  EXPECT_EQ(restarted.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace tulor::testing

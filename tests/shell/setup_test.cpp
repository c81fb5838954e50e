// The setup step through the fake shell: stored capture hiding decides the tray, failures of the
// menu, shortcut and tray leave the rest standing, home comes up focused, start-up tasks start.
#include <future>

#include "root/composition_root.hpp"
#include "root/setup.hpp"
#include "root/startup_tasks.hpp"
#include "shell_fixture.hpp"

namespace tulor::testing {
namespace {

// Runs the whole setup step on the fake shell and checks what it leaves behind: windows, tray, log
// lines and the stored hiding state. A single test task replaces the real start-up list and
// reports through this pointer, which stays null in tests that do not wait for it. What a test
// stores or makes fail has to be in place before setup_app is called, since that one call does all
// the work.
std::promise<void>* g_task_ran = nullptr;

std::vector<root::StartupTask> test_tasks() {
  return {{"test start-up task", []() -> awaitable<void> {
             // A test that set no promise still runs the task, which then does nothing.
             if (g_task_ran) g_task_ran->set_value();
             co_return;
           }}};
}

class Setup : public ShellFixture {};

TEST_F(Setup, FirstRunKeepsTheTrayAndOpensHome) {
  std::promise<void> ran;
  g_task_ran = &ran;
  root::setup_app(services, test_tasks());
  // No stealth file was written, so this is the default: capture hiding is on at a first run.
  EXPECT_TRUE(state->stealth_enabled.load());
  EXPECT_TRUE(fake.tray_built);
  EXPECT_TRUE(fake.tray_visible) << "capture hiding never hides the tray: it is the way back to the windows";
  auto home = fake.window("home");
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->visible);
  EXPECT_TRUE(home->focused);
  EXPECT_FALSE(main->visible) << "the overlay stays as configured";
  EXPECT_TRUE(logged("global-shortcut registered for recall"));
  // The task need not have run when setup_app returns, so the test waits for it, with a bound.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The promise is local to this test; the pointer must not outlive it.
  g_task_ran = nullptr;
}

// The composition root's background tasks, in the order the setup step starts them.
TEST(StartupTasks, TheRootListsTheUpdateCheckAndBothWarmUps) {
  std::vector<std::string> names;
  // Only names, order and the presence of a function are checked; none of the tasks is run.
  for (const auto& t : root::startup_task_list(complete_services({}))) {
    names.push_back(t.name);
    EXPECT_TRUE(t.run) << t.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"start-up update check", "prewarm_backend", "prewarm_auth"}));
}

TEST_F(Setup, StoredOffShowsTheTray) {
  write_stealth(R"({"enabled":false})");
  root::setup_app(services, test_tasks());
  EXPECT_FALSE(state->stealth_enabled.load());
  EXPECT_TRUE(fake.tray_visible);
  // The stored choice reaches the home window built during setup, not just the flag in the state.
  EXPECT_FALSE(fake.window("home")->content_protected);
}

TEST_F(Setup, FailuresOfMenuShortcutAndTrayAreLoggedAndTheRestComesUp) {
  fake.fail("menu", "no menu");
  fake.fail("shortcut", "taken by another program");
  fake.fail("tray", "no tray host");
  // Each failure hits a different part of the setup, and each has its own log line below, so one
  // part stopping the rest would show as a missing line.
  fake.fail("main:set_content_protected", "refused");
  main->visible = true;
  root::setup_app(services, test_tasks());
  EXPECT_TRUE(logged("application menu build failed (non-fatal)"));
  EXPECT_TRUE(logged("global-shortcut registration failed (non-fatal)"));
  EXPECT_TRUE(logged("tray: build failed (non-fatal)"));
  EXPECT_TRUE(logged("stealth: initial apply failed (non-fatal)"));
  EXPECT_TRUE(state->stealth_enabled.load()) << "the stored state is kept even when applying failed";
  // Home is built despite all four failures, leaving the user with a window even without menu,
  // shortcut and tray.
  ASSERT_TRUE(fake.window("home"));
  EXPECT_TRUE(fake.window("home")->visible);
}

}  // namespace
}  // namespace tulor::testing

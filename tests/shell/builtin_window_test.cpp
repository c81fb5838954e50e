// The page's own-window built-ins on the fake shell: they act on the calling window, answer in
// physical pixels, follow the per-window lists and pass the shell's failures on.
#include "cmd/builtin_commands.hpp"
#include "cmd/commands.hpp"
#include "shell_fixture.hpp"

namespace tulor::testing {
namespace {

class BuiltinWindow : public ShellFixture {
 protected:
  /// The answer as JSON text, or "error: <text>".
  std::string run(const std::string& id, Json args = Json::object(), const std::string& window = "main") {
    try {
      return json::dump(cmd::call(table, id, args, window));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
};

TEST_F(BuiltinWindow, ReadsComeFromTheCallingWindow) {
  auto home = add_home();
  main->x = 196;
  main->y = 24;
  main->visible = true;
  main->focused = true;
  main->always_on_top = true;
  home->x = 10;
  home->y = 20;
  home->focused = false;
  main->monitor = shell::Monitor{0, 0, 3024, 1964, 2.0};

  struct Case {
    std::string id, window, want;
  } cases[] = {
      {"plugin:window|outer_position", "main", R"({"x":196,"y":24})"},
      {"plugin:window|outer_position", "home", R"({"x":10,"y":20})"},
      {"plugin:window|inner_position", "main", R"({"x":196,"y":24})"},
      {"plugin:window|is_focused", "main", "true"},
      {"plugin:window|is_focused", "home", "false"},
      {"plugin:window|is_always_on_top", "main", "true"},
      {"plugin:window|is_always_on_top", "home", "false"},
      {"plugin:window|outer_size", "main", R"({"width":1120,"height":800})"},
      {"plugin:window|current_monitor", "main", R"({"position":{"x":0,"y":0},"size":{"width":3024,"height":1964},"scaleFactor":2.0})"},
      {"plugin:window|scale_factor", "main", "2.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.id, Json::object(), c.window), c.want) << c.id << " from " << c.window;

  // A hidden window never reports the focus, whatever it had before it was hidden.
  main->visible = false;
  EXPECT_EQ(run("plugin:window|is_focused"), "false");
}

TEST_F(BuiltinWindow, SetSizeInLogicalOrPhysicalPixels) {
  main->monitor = shell::Monitor{0, 0, 3024, 1964, 2.0};
  EXPECT_EQ(run("plugin:window|set_size", {{"width", 560}, {"height", 400}}), "null");
  EXPECT_EQ(main->size.width, 1120);
  EXPECT_EQ(main->size.height, 800);
  EXPECT_EQ(run("plugin:window|set_size", {{"width", 841}, {"height", 601}, {"physical", true}}), "null");
  EXPECT_EQ(main->size.width, 841);
  EXPECT_EQ(main->size.height, 601);
  EXPECT_EQ(run("plugin:window|set_size", {{"width", 700}, {"height", 500}, {"physical", false}}), "null");
  EXPECT_EQ(main->size.width, 1400);

  // Bad sizes are refused before the window is touched.
  fake.clear_records();
  for (const Json& bad : {Json{{"width", -1}, {"height", 400}, {"physical", true}},
                          Json{{"width", 40000}, {"height", 400}, {"physical", true}},
                          Json{{"width", 500}, {"height", 400}, {"physical", "yes"}}, Json{{"width", 500}}}) {
    EXPECT_EQ(run("plugin:window|set_size", bad).rfind("error: ", 0), 0u) << bad.dump();
  }
  EXPECT_TRUE(fake.ops().empty());
  EXPECT_EQ(main->size.width, 1400);
}

TEST_F(BuiltinWindow, PerWindowListsAndFailures) {
  add_home();
  // Reading its own place and focus is open to both windows; resizing is the overlay's alone.
  EXPECT_EQ(run("plugin:window|outer_position", Json::object(), "home"), R"({"x":0,"y":0})");
  EXPECT_EQ(run("plugin:window|is_focused", Json::object(), "home"), "false");
  EXPECT_EQ(run("plugin:window|set_size", {{"width", 600}, {"height", 400}, {"physical", true}}, "home"),
            "error: Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(run("plugin:window|outer_position", Json::object(), "other"),
            "error: Command plugin:window|outer_position not allowed by ACL");

  fake.fail("main:outer_position", "no frame yet");
  EXPECT_EQ(run("plugin:window|outer_position"), "error: no frame yet");
  fake.fail("main:is_focused", "display gone");
  EXPECT_EQ(run("plugin:window|is_focused"), "error: display gone");
  fake.fail("set_physical_size(600,400)", "refused");
  EXPECT_EQ(run("plugin:window|set_size", {{"width", 600}, {"height", 400}, {"physical", true}}), "error: refused");
}

}  // namespace
}  // namespace tulor::testing

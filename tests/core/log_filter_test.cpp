/*
 * Checks which log events a list of directives lets through and how one event looks as a console
 * line. A Filter comes from the default list, from the value of an environment variable or from
 * parsed text, and is then asked with a level and a target. The variable's value yields a filter
 * even when it is bad, by falling back to the default list, while parse returns a result that has
 * to be checked before use.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"

namespace tulor::log {
namespace {

// Foreign targets stop at Info; the program's own target goes down to Debug, its `::` children
// inherit that, and Trace stays off for it.
TEST(LogFilter, DefaultDirectives) {
  const Filter f = Filter::default_filter();
  EXPECT_TRUE(f.enabled(Level::Info, "hyper"));
  EXPECT_FALSE(f.enabled(Level::Debug, "hyper"));
  EXPECT_TRUE(f.enabled(Level::Debug, "tulor_assistant_lib"));
  EXPECT_TRUE(f.enabled(Level::Debug, "tulor_assistant_lib::audio::capture"));
  EXPECT_FALSE(f.enabled(Level::Trace, "tulor_assistant_lib"));
}

TEST(LogFilter, FromVariableValue) {
  struct Case {
    const char* value;  // nullptr: unset
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      // unset: the default list
      {nullptr, Level::Debug, "tulor_assistant_lib", true},
      {nullptr, Level::Debug, "other", false},
      // valid lists
      {"warn", Level::Info, "tulor_assistant_lib", false},
      {"warn", Level::Warn, "x", true},
      {"error,stt=trace", Level::Trace, "stt", true},
      {"error,stt=trace", Level::Warn, "other", false},
      {"stt=off,info", Level::Error, "stt", false},
      // one bad directive discards the whole variable: the default list, not the valid part
      {"warn,stt=loud", Level::Info, "x", true},
      {"warn,stt=loud", Level::Debug, "tulor_assistant_lib", true},
      {"warn,[span]", Level::Info, "x", true},
      // set but empty: no directives, nothing passes
      {"", Level::Error, "tulor_assistant_lib", false},
      // not valid text: the default list
      {"\xff\xfe", Level::Debug, "tulor_assistant_lib", true},
  };
  for (const auto& c : cases) {
    const Filter f = Filter::from_env_value(c.value);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << (c.value ? c.value : "<unset>") << " " << level_name(c.level) << " " << c.target;
  }
}

// All three directives cover a::b::c, and the longest target, a::b, decides. a::x falls back to
// a=warn, which shuts out Info, and z to the bare debug.
TEST(LogFilter, MostSpecificTargetWins) {
  auto f = Filter::parse("debug,a=warn,a::b=trace");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::Trace, "a::b::c"));
  EXPECT_FALSE(f->enabled(Level::Info, "a::x"));
  EXPECT_TRUE(f->enabled(Level::Debug, "z"));
}

TEST(ConsoleLine, NoColorNeedsANonEmptyValue) {
  EXPECT_TRUE(color_from_no_color(nullptr));
  EXPECT_TRUE(color_from_no_color(""));
  EXPECT_FALSE(color_from_no_color("1"));
  EXPECT_FALSE(color_from_no_color("false"));  // any non-empty value turns colour off
}

TEST(ConsoleLine, ColourOnlyWhenAsked) {
  Event e{Level::Warn, "tulor_assistant_lib", std::string("hello"), {{"n", 3}, {"s", "x"}}};
  const std::string plain = format_console_line(e, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The text looked for starts at the space before the level, so what the line carries ahead of it
  // is not pinned.
  EXPECT_NE(plain.find(" WARN tulor_assistant_lib: hello n=3 s=x"), std::string::npos) << plain;
  EXPECT_NE(format_console_line(e, true).find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tulor::log

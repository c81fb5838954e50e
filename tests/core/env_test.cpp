/*
 * Checks how settings are read from environment variables: on/off switches, bounded numbers, and
 * the backend address and secret with their order of choice. Each case sets its variables through
 * a scoped helper, calls the reader while they are in force, and lets the scope clear them before
 * the next case. The last test checks the session id's format against the running process and the
 * clock.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "build_config.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "config/backend.hpp"
#include "root/startup.hpp"

namespace tulor {
namespace {

// A null value unsets the variable, which differs from setting it to an empty string. On scope
// exit the variable is unset, whatever it held before.
struct ScopedEnv {
  std::string name;
  ScopedEnv(const char* n, const char* v) : name(n) {
    if (v) setenv(n, v, 1);
    else unsetenv(n);
  }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

TEST(EnvSwitch, OffWordsAfterTrimAndLowerCase) {
  // Only the whole word counts: "nope" stays on although it starts with "no". Unset and empty also
  // mean on.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"", true},     {"1", true},      {"yes", true},  {"0", false},
               {"no", false},   {" OFF ", false}, {"False", false}, {"nope", true}, {"\tno\n", false}};
  for (const auto& c : cases) {
    ScopedEnv e("TULOR_TEST_SWITCH", c.value);
    EXPECT_EQ(env::switch_on("TULOR_TEST_SWITCH"), c.on) << (c.value ? c.value : "<unset>");
  }
}

TEST(EnvNumber, DecimalWithOptionalPlusElseDefaultAndClamped) {
  // The default is 120 and the ceiling 500. 9999 parses and is clamped to 500, but a value too
  // large for 64 bits fails to parse and gives 120.
  struct Case {
    const char* value;
    std::uint64_t want;
  } cases[] = {{nullptr, 120}, {"250", 250},  {"+250", 250}, {" 40 ", 40}, {"-5", 120},
               {"1e3", 120},   {"abc", 120},  {"", 120},     {"++1", 120}, {"9999", 500},
               {"99999999999999999999999", 120}};
  for (const auto& c : cases) {
    ScopedEnv e("TULOR_TEST_NUMBER", c.value);
    EXPECT_EQ(env::number("TULOR_TEST_NUMBER", 120, 500), c.want) << (c.value ? c.value : "<unset>");
  }
}

TEST(Resolvers, BackendUrlChoiceOrder) {
  {
    // A blank first choice counts as unset; the second is trimmed but keeps its trailing slash.
    ScopedEnv a("TULOR_ASSISTANT_BACKEND_URL", "   ");
    ScopedEnv b("VELMORA_BACKEND_URL", "  https://b.example/  ");
    EXPECT_EQ(config::resolve_backend_url(), "https://b.example/");
  }
  {
    ScopedEnv a("TULOR_ASSISTANT_BACKEND_URL", " http://127.0.0.1:9 ");
    ScopedEnv b("VELMORA_BACKEND_URL", "https://b.example");
    EXPECT_EQ(config::resolve_backend_url(), "http://127.0.0.1:9");
  }
  // Neither variable set, or both blank: the address the build was configured with, exactly.
  const std::string built_in(text::trim(build::kBackendUrl));
  // Without this, two empty strings would compare equal below.
  ASSERT_FALSE(built_in.empty());
  // The cast gives the list one element type; a bare nullptr would not deduce with the literals.
  for (const char* v : {static_cast<const char*>(nullptr), "", " \t"}) {
    ScopedEnv a("TULOR_ASSISTANT_BACKEND_URL", v);
    ScopedEnv b("VELMORA_BACKEND_URL", v);
    EXPECT_EQ(config::resolve_backend_url(), built_in) << (v ? "blank" : "unset");
  }
}

TEST(Resolvers, AppSecretChoiceOrderAndNoBuiltInSecret) {
  {
    ScopedEnv a("TULOR_ASSISTANT_APP_SECRET", "");
    ScopedEnv b("VELMORA_APP_SECRET", " s2 ");
    EXPECT_EQ(config::resolve_app_secret(), std::optional<std::string>("s2"));
  }
  {
    ScopedEnv a("TULOR_ASSISTANT_APP_SECRET", "s1");
    ScopedEnv b("VELMORA_APP_SECRET", "s2");
    EXPECT_EQ(config::resolve_app_secret(), std::optional<std::string>("s1"));
  }
  {
    ScopedEnv a("TULOR_ASSISTANT_APP_SECRET", nullptr);
    ScopedEnv b("VELMORA_APP_SECRET", "  ");
    // The repository builds carry no built-in secret.
    EXPECT_EQ(config::resolve_app_secret(), std::nullopt);
  }
}

TEST(SessionIdFormat, SecondsHyphenPid) {
  const std::string id = root::make_session_id();
  const auto dash = id.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(id.substr(dash + 1), std::to_string(getpid()));
  // stoull throws if no digits lead the id.
  const auto secs = std::stoull(id.substr(0, dash));
  EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(time(nullptr)), 5.0);
}

}  // namespace
}  // namespace tulor

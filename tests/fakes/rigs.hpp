#pragma once
// The tests' one check for a rig (X display, PulseAudio server, D-Bus session with a keyring, ...):
// a test whose rig is missing is skipped with the way to start it, or fails when scripts/test
// promised the rigs (TULOR_TEST_RIGS=1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tulor::testkit {

inline bool rigs_promised() {
  const char* v = std::getenv("TULOR_TEST_RIGS");
  return v && std::string(v) == "1";
}

inline bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace tulor::testkit

/// Skips the current test (or fails it under the promised rigs) unless `available` holds. Only in
/// a function returning void (a test body, SetUp). `what` and `how` are streamed into the message.
#define TULOR_REQUIRE_RIG(available, what, how)                                      \
  do {                                                                               \
    if (!(available)) {                                                              \
      if (::tulor::testkit::rigs_promised()) FAIL() << "rig missing: " << what;      \
      GTEST_SKIP() << "needs " << what << " (" << how << ")";                        \
    }                                                                                \
  } while (0)

#define TULOR_REQUIRE_DISPLAY() \
  TULOR_REQUIRE_RIG(::tulor::testkit::env_set("DISPLAY"), "an X display", "run under xvfb-run with openbox, or scripts/test")

#pragma once
// Tests that need a display: skipped with a reason when there is none, failed when the test rigs
// were promised (TULOR_TEST_RIGS=1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tulor::testing {

inline bool rigs_promised() {
  const char* v = std::getenv("TULOR_TEST_RIGS");
  return v && std::string(v) == "1";
}

#define TULOR_REQUIRE_DISPLAY()                                                                   \
  do {                                                                                            \
    const char* d = std::getenv("DISPLAY");                                                       \
    if (!d || !*d) {                                                                              \
      if (::tulor::testing::rigs_promised()) FAIL() << "TULOR_TEST_RIGS=1 but DISPLAY is not set"; \
      GTEST_SKIP() << "needs an X display (run under xvfb-run with openbox, or scripts/test)";    \
    }                                                                                             \
  } while (0)

}  // namespace tulor::testing

// The logger outlives every thread: a detached thread that is still logging while the process
// exits must find the logger and its forwarders alive.
#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/log.hpp"

namespace tulor::log {
namespace {

// Says so on stderr when the forwarder that holds it is destroyed.
struct Probe {
  ~Probe() {
    static const char msg[] = "forwarder destroyed\n";
    (void)!::write(2, msg, sizeof msg - 1);
  }
};

TEST(LoggerLifetimeDeathTest, ADetachedThreadLogsThroughExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto probe = std::make_shared<Probe>();
        std::atomic<long> forwarded{0};
        LoggerConfig cfg;
        cfg.console = false;
        cfg.forwarders.push_back([probe, &forwarded](const Event&) { forwarded.fetch_add(1); });
        ScopedLogger scope(std::move(cfg));  // never ends: std::exit leaves it in place
        probe.reset();
        std::thread([] {
          for (;;) info("tulor_assistant_lib::test", "teardown still running");
        }).detach();
        while (forwarded.load() < 1000) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("forwarder destroyed")));
}

}  // namespace
}  // namespace tulor::log

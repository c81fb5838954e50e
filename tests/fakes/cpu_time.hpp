#pragma once
// The processor time the calling thread has used. Tests that guard against a slower-than-linear
// algorithm measure this rather than the wall clock, which a loaded machine stretches at will.
#include <chrono>
#include <ctime>

namespace tulor::testkit {

inline std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace tulor::testkit

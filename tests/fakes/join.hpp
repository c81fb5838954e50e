#pragma once
// Joining a spawned task in a test: a task that overran its time or ended with an exception fails
// the assertion with the reason, instead of counting as "joined".
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/runtime.hpp"
#include "fakes/runtime.hpp"

namespace tulor::testkit {

/// Waits up to `timeout` for `task`; succeeds only when it ended with a value. With `value`, the
/// task's value is moved there.
/// Use: ASSERT_TRUE(testkit::ended_cleanly(handle, 20s));
template <class T, class V = std::conditional_t<std::is_void_v<T>, std::monostate, T>>
::testing::AssertionResult ended_cleanly(rt::JoinHandle<T>& task, std::chrono::milliseconds timeout, V* value = nullptr) {
  auto outcome = task.join_blocking(timeout);
  if (!outcome)
    return ::testing::AssertionFailure() << "the task did not end within " << timeout.count() << " ms";
  if (auto* e = std::get_if<std::exception_ptr>(&*outcome)) {
    std::string why = "an exception not derived from std::exception";
    try {
      std::rethrow_exception(*e);
    } catch (const std::exception& x) {
      why = x.what();
    } catch (...) {
    }
    return ::testing::AssertionFailure() << "the task ended with an exception: " << why;
  }
  if (value) *value = std::move(std::get<0>(*outcome));
  return ::testing::AssertionSuccess();
}

/// Runs `task` on the tests' runtime and waits for it: its value, or its exception rethrown. A task
/// that has not ended within `timeout` throws instead of hanging the test.
template <class T>
T run_sync(awaitable<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto handle = testkit::spawn(std::move(task));
  auto outcome = handle.join_blocking(timeout);
  if (!outcome) throw std::runtime_error("the task did not end within " + std::to_string(timeout.count()) + " ms");
  if (auto* e = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*e);
  if constexpr (!std::is_void_v<T>) return std::get<0>(std::move(*outcome));
}

}  // namespace tulor::testkit

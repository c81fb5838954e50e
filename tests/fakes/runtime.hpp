#pragma once
// The runtime the tests run their tasks on, as the composition root makes one for the application.
#include <memory>
#include <utility>

#include "core/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace tulor::testkit {

/// One runtime for every test of the executable: made on first use and never destroyed, because a
/// test may leave tasks running on it (a hung session a later test replaces) until the process ends.
const std::shared_ptr<rt::Runtime>& runtime();

/// Work for the main thread (rt::run_on_main) goes to `shell`'s main loop from now on, as the
/// composition root sets it up; `shell` must live until the process ends.
void post_main_through(shell::Shell& shell);

/// Spawns `task` on the tests' runtime.
template <class T>
rt::JoinHandle<T> spawn(awaitable<T> task) {
  return rt::spawn(*runtime(), std::move(task));
}

}  // namespace tulor::testkit

/*
 * Collects start-up tasks in the order they are added and hands out copies.
 */
#include "lib/startup_tasks.hpp"

#include <mutex>

namespace tulor::startup_tasks {

namespace {
std::mutex& mu() {
  // Created on first use, so registrations from other files' static initialisers find it ready.
  static auto* m = new std::mutex();
  return *m;
}
std::vector<Task>& tasks() {
  static auto* t = new std::vector<Task>();
  return *t;
}
}  // namespace

bool add(Task task) {
  std::lock_guard lock(mu());
  tasks().push_back(std::move(task));
  return true;
}

std::vector<Task> all() {
  std::lock_guard lock(mu());
  return tasks();
}

}  // namespace tulor::startup_tasks

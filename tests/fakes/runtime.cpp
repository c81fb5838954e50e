/*
 * Creates one shared runtime on first use and can route its main-thread work into a shell's
 * post_to_main.
 */
#include "fakes/runtime.hpp"

namespace tulor::testkit {

const std::shared_ptr<rt::Runtime>& runtime() {
  static const auto* made = new std::shared_ptr<rt::Runtime>(std::make_shared<rt::Runtime>());
  return *made;
}

void post_main_through(shell::Shell& shell) {
  runtime()->set_main_poster([&shell](std::function<void()> fn) { shell.post_to_main(std::move(fn)); });
}

}  // namespace tulor::testkit

#pragma once
// Services: what the modules are built from. The composition root (run_application) makes one value
// from the real platform pieces and passes it to every module's `add_<module>_commands`; tests make
// theirs from the fakes and with the time-outs and end points they need.
#include "lib/app_hooks.hpp"

namespace tulor::app {

struct Services {
  /// What the modules may ask of the desktop shell (each hook may be empty).
  Hooks hooks;
};

}  // namespace tulor::app

#pragma once
// Services: what the modules are built from. The composition root (run_application) makes one value
// from the real platform pieces and passes it to every module's `add_<module>_commands`; tests make
// theirs from the fakes and with the time-outs and end points they need. The modules' own option
// types are only named here (the modules sit above this layer): each module reads its entry with
// `options_or_default`.
#include <memory>

#include "app/app_hooks.hpp"

namespace tulor {
namespace capture {
struct RunOptions;
}
namespace ask_dictation {
struct Options;
}
namespace audio_test {
struct Timing;
}
namespace kb {
struct UploadTiming;
}
namespace update {
struct RunGuard;
}
}  // namespace tulor

namespace tulor::app {

/// A module's options as Services carries them; null: the module's defaults.
template <class T>
using ModuleOptions = std::shared_ptr<const T>;

/// The options given, or the module's defaults (call it where `T` is complete: in the module).
template <class T>
T options_or_default(const ModuleOptions<T>& given) {
  return given ? *given : T{};
}

struct Services {
  /// What the modules may ask of the desktop shell (each hook may be empty).
  Hooks hooks;
  /// How meeting capture and question dictation open their speech-to-text sessions and how long
  /// they wait.
  ModuleOptions<capture::RunOptions> capture;
  ModuleOptions<ask_dictation::Options> dictation;
  /// The sound check's and the chime's time limits.
  ModuleOptions<audio_test::Timing> audio_test;
  /// The knowledge-base upload's retry budget.
  ModuleOptions<kb::UploadTiming> kb_upload;
  /// One update run at a time, and none once an update waits for the restart. The composition root
  /// gives the update commands and the start-up check the same one; null: each makes its own.
  std::shared_ptr<update::RunGuard> update_guard;
};

}  // namespace tulor::app

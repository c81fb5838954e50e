#pragma once
// Services: what the modules are built from. The composition root (run_application) makes one value
// from the real platform pieces and passes it to every module's `add_<module>_commands`; tests make
// theirs from the fakes and with the time-outs and end points they need.
#include "ask_dictation/ask_dictation.hpp"
#include "audio_test/audio_test.hpp"
#include "capture/capture.hpp"
#include "kb/kb.hpp"
#include "app/app_hooks.hpp"
#include "update/update_flow.hpp"

namespace tulor::app {

struct Services {
  /// What the modules may ask of the desktop shell (each hook may be empty).
  Hooks hooks;
  /// How meeting capture and question dictation open their speech-to-text sessions and how long
  /// they wait.
  capture::RunOptions capture;
  ask_dictation::Options dictation;
  /// The sound check's and the chime's time limits.
  audio_test::Timing audio_test;
  /// The knowledge-base upload's retry budget.
  kb::UploadTiming kb_upload;
  /// One update run at a time, and none once an update waits for the restart.
  std::shared_ptr<update::RunGuard> update_guard = std::make_shared<update::RunGuard>();
};

}  // namespace tulor::app

#pragma once
// Services: what the modules are built from. The composition root (run_application) makes one value
// from the real platform pieces and passes it to every module's `add_<module>_commands`; tests make
// theirs from the fakes and with the time-outs and end points they need.
#include "ask_dictation/ask_dictation.hpp"
#include "audio_test/audio_test.hpp"
#include "capture/capture.hpp"
#include "kb/kb.hpp"
#include "core/http.hpp"
#include "backend/proxy_support.hpp"
#include "auth/tokens.hpp"
#include "app/app_hooks.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/screen/screen.hpp"
#include "update/update_flow.hpp"

namespace tulor::app {

struct Services {
  /// What the modules may ask of the desktop shell (each hook may be empty).
  Hooks hooks;
  /// Where the signed-in session is kept across restarts.
  std::shared_ptr<keychain::Keychain> keychain = keychain::make_secret_service_keychain();
  /// The HTTP client the back-end calls, the sign-in and the token renewals share.
  std::shared_ptr<http::Client> http = auth::make_http_client();
  /// Makes the source screenshots read; empty: the X11 screen.
  screen::SourceFactory screen_source;
  /// The signed-in session: the session store, the bearer tokens and the browser sign-in.
  std::shared_ptr<auth::Auth> auth = std::make_shared<auth::Auth>(auth::Auth::Config{.http = http, .keychain = keychain});
  /// Where the back-end commands take their bearer tokens; empty: from `auth`.
  backend::TokenProvider tokens;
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

  /// How the back-end commands reach the back end.
  backend::Link backend_link() const { return backend::Link{auth, tokens}; }
};

}  // namespace tulor::app

/*
 * Turns the capture status and a pending meeting start into JSON objects keyed by field name.
 */
#include "app/app_state.hpp"

namespace tulor::app {

OJson CaptureStatus::to_json() const {
  OJson j = OJson::object();
  j["running"] = running;
  j["paused"] = paused;
  j["mic_ok"] = mic_ok;
  j["loopback_ok"] = loopback_ok;
  // No error is written as null, so the key is present either way.
  j["error"] = error ? OJson(*error) : OJson(nullptr);
  j["warming_up"] = warming_up;
  return j;
}

OJson ResumeCtx::to_json() const {
  OJson j = OJson::object();
  j["elapsedSec"] = elapsedSec;
  j["capSeconds"] = capSeconds;
  return j;
}

}  // namespace tulor::app

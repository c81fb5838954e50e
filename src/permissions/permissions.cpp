/*
 * Works out whether microphone, system audio and screen capture are usable, and serves the answer
 * to the application's commands. Microphone and screen are constants here, so system audio decides
 * the result. A capture test starts and stops a real loopback capture and records its outcome in a
 * marker file, which later status reads combine with a fresh query for the default output's
 * monitor. Plain status reads never run the test or write the marker. Sound server work started by
 * the commands goes through run_blocking.
 */
#include "permissions/permissions.hpp"
#include "app/services.hpp"

#include <atomic>

#include "audio/loopback_capture.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "cmd/commands.hpp"
#include "core/log_texts.hpp"
#include "platform/audio/audio_system.hpp"

namespace tulor::permissions {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::permissions";

PermissionStatus make_status(std::string mic, std::string sa, bool screen) {
  PermissionStatus s{std::move(mic), std::move(sa), screen, false};
  // Reads the fields of s because the parameters have been moved from. All three must hold:
  // "authorized", "unavailable" and true give ready = false.
  s.ready = s.microphone == "authorized" && s.system_audio == "authorized" && s.screen_recording;
  return s;
}
}  // namespace

OJson PermissionStatus::to_json() const {
  OJson j = OJson::object();
  j["microphone"] = microphone;
  j["system_audio"] = system_audio;
  j["screen_recording"] = screen_recording;
  j["ready"] = ready;
  return j;
}

Result<std::filesystem::path, std::string> permissions_marker_path() { return files::config_file("macos_permissions.json"); }

std::optional<bool> parse_marker(const std::string& text, std::string* error) {
  try {
    const Json j = json::parse(text, true);
    if (j.is_object()) {
      auto it = j.find("system_audio_prepared");
      // An object without the key counts as a recorded false, not as damage, so "{}" makes
      // system_audio_state report "unavailable".
      if (it == j.end()) return false;
      if (!it->is_boolean()) throw json::DecodeError("invalid type: " + json::type_name(*it) + ", expected a boolean");
      return it->get<bool>();
    }
    // A one-element array is accepted as well: [true] reads as true, while [] or [true, false]
    // falls through to the error.
    if (j.is_array() && j.size() == 1 && j[0].is_boolean()) return j[0].get<bool>();
    throw json::DecodeError("invalid type: " + json::type_name(j) + ", expected struct PersistedPermissionState");
  } catch (const std::exception& e) {
    // The decode errors thrown above end here too, so callers get nullopt and a text, not an
    // exception.
    if (error) *error = e.what();
    return std::nullopt;
  }
}

// Must keep the key that parse_marker looks up, or a saved success would read back as false.
std::string marker_text(bool prepared) {
  return std::string("{\n  \"system_audio_prepared\": ") + (prepared ? "true" : "false") + "\n}";
}

std::optional<bool> read_marker_state() {
  auto path = permissions_marker_path();
  if (!path) {
    log::warn(kTarget, "permissions: marker path failed", {{"error", path.error()}});
    return std::nullopt;
  }
  std::error_code ec;
  // A missing file is the normal state before the first test, so it is not logged. A failing
  // existence check also ends here, since it returns false and sets ec.
  if (!std::filesystem::exists(*path, ec)) return std::nullopt;
  std::string err;
  auto text = files::read_file(*path, &err);
  if (!text) {
    log::warn(kTarget, log::texts::kPermissionsMarkerReadFailed, {{"error", err}, {"path", path->string()}});
    return std::nullopt;
  }
  auto v = parse_marker(*text, &err);
  if (!v) {
    log::warn(kTarget, log::texts::kPermissionsMarkerParseFailed, {{"error", err}, {"path", path->string()}});
    return std::nullopt;
  }
  return *v;
}

// No usable marker reads as false here, so an unforced preparation runs the test.
// system_audio_state treats the same case as no objection.
bool read_system_audio_marker() { return read_marker_state().value_or(false); }

// No per-application microphone or screen consent exists on Linux: access is the user's session's.
std::string microphone_permission() { return "authorized"; }
bool screen_capture_allowed() { return true; }

std::string system_audio_state(platform::audio::AudioSystem& sys) {
  // Nobody has to consent: what counts is whether the sound server has something to record.
  auto monitor = sys.default_output_monitor();
  if (!monitor) {
    log::info(kTarget, "system audio: no monitor of the default output", {{"error", monitor.error()}});
    return "unavailable";
  }
  // A test that failed since (the monitor exists but cannot be recorded) stands until one succeeds.
  if (read_marker_state() == false) return "unavailable";
  // Also reached without a usable marker: nullopt does not equal false, so only a recorded failure
  // blocks.
  return "authorized";
}

PermissionStatus compute_permission_status(platform::audio::AudioSystem& sys) {
  const auto mic = microphone_permission();
  const auto sa = system_audio_state(sys);
  return make_status(mic, sa, screen_capture_allowed());
}

Result<void, std::string> system_audio_probe(std::shared_ptr<platform::audio::AudioSystem> sys,
                                             std::chrono::milliseconds teardown_limit, audio::LoopbackTiming loopback) {
  // A successful start is not enough: the probe passes only if the stop request is accepted and
  // teardown is acknowledged within the limit.
  auto cap = audio::LoopbackCapture::start(std::move(sys), loopback);
  if (!cap) return unexpected(cap.error().plain());
  if (!cap->stop_tx.request_stop()) return unexpected(std::string("system audio probe shutdown channel closed"));
  auto ack = cap->teardown_rx.wait_blocking(teardown_limit);
  if (!ack) return unexpected(std::string("system audio probe teardown timed out"));
  return {};
}

awaitable<std::string> prepare_system_audio(std::shared_ptr<platform::audio::AudioSystem> sys, bool force) {
  platform::audio::given(sys, "prepare_system_audio");
  // Only a recorded success skips the test; a recorded failure is tried again even without force.
  if (!force && read_system_audio_marker()) co_return "authorized";
  std::string error;
  try {
    auto probed = sys;  // a copy: a closure must not capture the coroutine's parameter (see run_blocking)
    auto probe = [probed] { return system_audio_probe(probed); };
    auto r = co_await rt::run_blocking(std::move(probe));
    // Failed results and exceptions both end up as text in error, so the marker is still written
    // after either.
    if (!r) error = r.error();
  } catch (const std::exception& e) {
    error = std::string("system audio probe task failed: ") + e.what();
  } catch (...) {
    error = "system audio probe task failed: unknown failure";
  }
  const bool prepared = error.empty();
  if (!prepared) log::warn(kTarget, log::texts::kPermissionsPreparationFailed, {{"error", error}});
  auto path = permissions_marker_path();
  std::string werr;
  if (!path) {
    werr = path.error();
  } else {
    auto tmp = *path;
    // Turns macos_permissions.json into macos_permissions.json.tmp in the same directory.
    tmp.replace_extension("json.tmp");
    files::write_atomic(*path, tmp, marker_text(prepared), &werr);  // removes the temporary file on failure
  }
  // A failed save is only logged. The answer below still reflects this test, but later status
  // reads see whatever marker is on disk.
  if (!werr.empty()) log::warn(kTarget, log::texts::kPermissionsMarkerSaveFailed, {{"error", werr}});
  co_return prepared ? "authorized" : "unavailable";
}

awaitable<PermissionStatus> prepare_before_meeting(std::shared_ptr<platform::audio::AudioSystem> sys) {
  const auto mic = microphone_permission();
  const bool screen = screen_capture_allowed();
  // The capture test is worth running only when the other two are granted; otherwise ready would
  // be false whatever it found.
  if (mic == "authorized" && screen) {
    auto sa = co_await prepare_system_audio(sys, true);
    co_return make_status(mic, sa, screen);
  }
  co_return compute_permission_status(platform::audio::given(sys, "prepare_before_meeting"));
}

awaitable<PermissionStatus> request_permissions(std::shared_ptr<platform::audio::AudioSystem> sys) {
  // Nothing is asked of the user here (no consent dialog exists); the user asks to check again, so
  // the capture test always runs, even over an earlier success.
  auto sa = co_await prepare_system_audio(sys, true);
  co_return make_status(microphone_permission(), sa, screen_capture_allowed());
}

void add_permission_commands(cmd::CommandTable& table, const app::Services& services) {
  using namespace tulor::cmd;
  // Each handler holds its own copy of the audio pointer, so none refers back to services after
  // this function returns.
  table.add(std::vector<cmd::Command>{
      // Asynchronous: the answer asks the sound server, which the main thread must not wait for.
      Command{"macos_permission_status", {},
              AsyncBody([audio = services.audio](CallContext, Args) -> awaitable<OJson> {
                // Throws on a null pointer, naming the command, before the closure below
                // dereferences it.
                platform::audio::given(audio, "macos_permission_status");
                auto read = [audio] { return compute_permission_status(*audio); };
                co_return (co_await rt::run_blocking(std::move(read))).to_json();
              })},
      Command{"prepare_macos_permissions_before_meeting", {},
              AsyncBody([audio = services.audio](CallContext, Args) -> awaitable<OJson> {
                co_return (co_await prepare_before_meeting(audio)).to_json();
              })},
      Command{"request_macos_permissions", {},
              AsyncBody([audio = services.audio](CallContext, Args) -> awaitable<OJson> {
                co_return (co_await request_permissions(audio)).to_json();
              })},
  });
}

}  // namespace tulor::permissions

#pragma once
// Permissions needed by a meeting: microphone, system audio and screen recording. Linux has no
// per-application consent for any of them: the microphone and the screen always read as granted,
// and system audio reads as there when the sound server has a monitor of the default output and
// the last capture test did not fail. That test really starts the system-sound capture and stops it
// again (before every meeting, and when the user asks to check again); its last outcome is
// remembered in "macos_permissions.json" (the name the pages know).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/services.hpp"
#include "audio/loopback_capture.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "cmd/commands.hpp"

namespace tulor::permissions {

struct PermissionStatus {
  std::string microphone;    // "not_determined", "restricted", "denied", "authorized", "unsupported"
  std::string system_audio;  // "authorized", "unavailable" ("not_prepared" is never read here: no consent to wait for)
  bool screen_recording = false;
  bool ready = false;
  OJson to_json() const;
};

Result<std::filesystem::path, std::string> permissions_marker_path();
bool read_system_audio_marker();
/// The marker's word: nullopt when there is none (missing or damaged), else the last test's outcome.
std::optional<bool> read_marker_state();
/// Parses the marker text: nullopt when damaged.
std::optional<bool> parse_marker(const std::string& text, std::string* error = nullptr);
std::string marker_text(bool prepared);

std::string microphone_permission();
bool screen_capture_allowed();
/// "authorized" when `sys` names a monitor of the default output and no failed test is on record,
/// else "unavailable". Blocks on the sound server (bounded by the audio layer's own waits).
std::string system_audio_state(platform::audio::AudioSystem& sys);
PermissionStatus compute_permission_status(platform::audio::AudioSystem& sys);

/// The longest the probe waits for the capture's teardown acknowledgement.
inline constexpr std::chrono::milliseconds kProbeTeardownLimit{5000};

/// Starts the system-sound capture on `sys`, stops it at once and waits (at most `teardown_limit`)
/// for its teardown. Blocks.
Result<void, std::string> system_audio_probe(std::shared_ptr<platform::audio::AudioSystem> sys,
                                             std::chrono::milliseconds teardown_limit = kProbeTeardownLimit,
                                             audio::LoopbackTiming loopback = {});
/// These probe on `sys` (required).
awaitable<std::string> prepare_system_audio(std::shared_ptr<platform::audio::AudioSystem> sys, bool force);

awaitable<PermissionStatus> prepare_before_meeting(std::shared_ptr<platform::audio::AudioSystem> sys);
awaitable<PermissionStatus> request_permissions(std::shared_ptr<platform::audio::AudioSystem> sys);


/// Adds this module's commands to the application's command table (called by the composition root).
void add_permission_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::permissions

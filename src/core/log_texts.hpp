/*
 * Holds fixed message strings as inline constexpr pointers, so all translation units that include
 * them share one definition. The strings have no placeholders: whatever varies from event to event
 * has to travel as a field beside the message. Several are partly Russian or contain an em dash,
 * so an exact search has to use the same characters, and a plain hyphen would not match.
 */
#pragma once
// Log messages that are a contract: the tests look for these exact texts, and so do searches of
// the logs shipped to the back end. Change one only together with everything that looks for it;
// every other message is free text.
namespace tulor::log::texts {

// In English: AEC (WebRTC AEC3) switched on. The next text says it is switched off, with the
// setting's name as part of the fixed wording.
inline constexpr const char* kAecOn = "AEC (WebRTC AEC3) включён";
inline constexpr const char* kAecOff = "AEC выключен (TULOR_ASSISTANT_AEC=off)";
// In English: handle_render_frame error (reference frame skipped). The next text reports a
// process_capture_frame error that leaves the frame uncleaned.
inline constexpr const char* kAecRenderFrameFailed = "AEC: handle_render_frame ошибка (опорный кадр пропущен)";
inline constexpr const char* kAecCaptureFrameFailed = "AEC: process_capture_frame ошибка, кадр без чистки";
// Shares its opening words with the next text but not its ending, so a search for one full text
// does not find the other.
inline constexpr const char* kVadModelNotInstalled = "Silero VAD model not found next to the program — voice gating disabled";
inline constexpr const char* kVadModelMissing = "Silero VAD model not found, gating disabled";
inline constexpr const char* kResamplerZeroRate = "resampler: input_rate=0 — fallback на TARGET_SAMPLE_RATE";
inline constexpr const char* kMicStartEnter = "MicCapture::start: enter";
inline constexpr const char* kMicStreamBuildFailed = "build_input_stream failed";
inline constexpr const char* kMicFramesDropped = "mic frames dropped (pipeline backpressure)";
inline constexpr const char* kMicRunning = "mic running";
inline constexpr const char* kMicStopped = "mic stopped";
inline constexpr const char* kMicStreamError = "mic stream err";
inline constexpr const char* kListDevices = "list_devices: sound server devices";
inline constexpr const char* kChimeStreamError = "chime stream err";
// In English: device not found, taking the default.
inline constexpr const char* kChimeDeviceNotFound = "chime: устройство не найдено, беру дефолт";
inline constexpr const char* kDictationStopped = "ask dictation: session stopped";
inline constexpr const char* kSttQueueFull = "stt queue full — audio chunk dropped";
inline constexpr const char* kSttShutdownTimedOut = "stt shutdown timed out";
inline constexpr const char* kTranscriptNotAcknowledged = "stop_capture: transcript persistence was not acknowledged";
inline constexpr const char* kKbBackendNon2xx = "kb: backend non-2xx";
inline constexpr const char* kKbTransportError = "kb: transport error";
inline constexpr const char* kPrewarmBackendOk = "prewarm_backend: OK";
inline constexpr const char* kPrewarmBackendFailed = "prewarm_backend: request failed (non-fatal)";
inline constexpr const char* kPermissionsMarkerParseFailed = "permissions: marker parse failed";
inline constexpr const char* kPermissionsMarkerReadFailed = "permissions: marker read failed";
inline constexpr const char* kPermissionsMarkerSaveFailed = "permissions: system audio marker save failed";
inline constexpr const char* kPermissionsPreparationFailed = "permissions: system audio preparation failed";
// Ends in the same words as kQuickSettingsTmpWriteFailed, so only the part before the dash tells a
// failed rename from a failed temporary write.
inline constexpr const char* kQuickSettingsRenameFailed = "quick_settings: atomic rename failed — trying direct write";
inline constexpr const char* kQuickSettingsNoFile = "quick_settings: no persisted file — first run / pre-260521";
inline constexpr const char* kQuickSettingsReadFailed = "quick_settings: read failed — falling back to migration";
inline constexpr const char* kQuickSettingsTmpWriteFailed = "quick_settings: tmp write failed — trying direct write";
inline constexpr const char* kQuickSettingsModeTruncated = "quick_settings: user_mode truncated to max length";

}  // namespace tulor::log::texts

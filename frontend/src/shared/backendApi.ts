// One thin function per application command and per event. Pages never spell command or event
// names themselves, nor call the bridge's invoke or listen: everything goes through here.
// Nothing here retries, caches or times out: failures are the commands' own texts, passed on.
import { emit, invoke, listen, type UnlistenFn } from "./bridge";
import { cleanTranscript, normaliseSummary } from "./meetings";
import type {
  AskDictationStatus,
  AssistantProfile,
  AudioTestLevel,
  AuthUser,
  CaptureStatus,
  CoachStreamEvent,
  DeviceInfo,
  HttpMethod,
  KbDoc,
  KbUsage,
  MeetingRecord,
  PermissionStatus,
  QuickSettings,
  ResumeCtx,
  StoredTranscriptEntry,
  StoredTurn,
  TranscriptDelta,
  UpdateStatus,
} from "./types";

export const QUICK_SETTINGS_DEFAULTS: Readonly<QuickSettings> = Object.freeze({
  schema_version: 3,
  smart: false,
  screenshots: false,
  mic_name: "",
  loopback_name: "",
  user_mode: "",
  agc: true,
  screenshots_master: true,
  overlay_always_on_top: false,
  theme: "system",
});

/// A stored record completed with the defaults; null stays null.
export function withQuickDefaults(s: Partial<QuickSettings>): QuickSettings;
export function withQuickDefaults(s: Partial<QuickSettings> | null | undefined): QuickSettings | null;
export function withQuickDefaults(s: Partial<QuickSettings> | null | undefined): QuickSettings | null {
  if (s == null) return null;
  return { ...QUICK_SETTINGS_DEFAULTS, ...s };
}

const orNull = (name: string | null | undefined) => (name ? name : null);
// Path segments built from ids: encoded so that an id can never change the path it lands in.
const seg = (id: string) => encodeURIComponent(id);

function on<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  return listen<T>(event, handler);
}

/// Logs a failure with its label and passes it on.
async function logFailure<T>(label: string, call: Promise<T>): Promise<T> {
  try {
    return await call;
  } catch (e) {
    console.error(label, e);
    throw e;
  }
}

/// An event handler without payload whose failures (thrown or rejected) are logged, never thrown.
function guarded(label: string, h: () => void | Promise<void>): () => void {
  return () => {
    try {
      void Promise.resolve(h()).catch((e) => console.error(label, e));
    } catch (e) {
      console.error(label, e);
    }
  };
}

function meetings<T = unknown>(method: HttpMethod, path: string, body: unknown = null): Promise<T> {
  return invoke<T>("meetings_api_request", { method, path, body: body ?? null });
}

/// Reads a file as standard base64, converting the bytes to characters in 32 KiB slices so large
/// files never overflow the argument list of String.fromCharCode.
export async function fileToBase64(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = "";
  for (let i = 0; i < bytes.length; i += 32768) binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(binary);
}

export interface StartCaptureArgs {
  micName?: string | null;
  loopbackName?: string | null;
  capSeconds?: number | null;
}

export interface EmailMeetingBody {
  recipient: string;
  sections: unknown;
  idempotency_key: string;
}

export interface RegenerateSummaryArgs {
  initial?: boolean;
  instruction?: string;
  profileId?: string | null;
}

export const backendApi = {
  // --- capture, sound check and devices
  startCapture: (a: StartCaptureArgs = {}) =>
    invoke<CaptureStatus>("start_capture", {
      micName: orNull(a.micName),
      loopbackName: orNull(a.loopbackName),
      capSeconds: a.capSeconds ?? null,
    }),
  stopCapture: () => invoke<CaptureStatus>("stop_capture"),
  pauseCapture: () => invoke<CaptureStatus>("pause_capture"),
  resumeCapture: () => invoke<CaptureStatus>("resume_capture"),
  setMicMuted: (muted: boolean) => logFailure("setMicMuted invoke failed:", invoke<void>("set_mic_muted", { muted })),
  setLoopbackMuted: (muted: boolean) =>
    logFailure("setLoopbackMuted invoke failed:", invoke<void>("set_loopback_muted", { muted })),
  getStatus: () => invoke<CaptureStatus>("get_status"),
  listDevices: () => invoke<DeviceInfo[]>("list_devices"),
  startAudioLevelTest: (kind: "mic" | "system", device?: string | null) =>
    invoke<void>("start_audio_level_test", { kind, device: orNull(device) }),
  async stopAudioLevelTest(): Promise<void> {
    try {
      await invoke("stop_audio_level_test");
    } catch (e) {
      console.error("stopAudioLevelTest invoke failed:", e);
    }
  },
  playTestChime: (device?: string | null) => invoke<void>("play_test_chime", { device: orNull(device) }),

  // --- meeting lifecycle and windows
  takePendingAutostart: () => invoke<ResumeCtx | null>("take_pending_autostart").catch(() => null),
  currentMeetingId: () => invoke<string | null>("current_meeting_id").catch(() => null),
  meetingActive: () => invoke<boolean>("meeting_active"),
  openOverlay: (meetingId: string, resume?: ResumeCtx) =>
    invoke<void>("open_overlay", resume ? { meetingId, resume } : { meetingId }),
  finishCurrentMeeting: (durationSec?: number | null) =>
    invoke<unknown>("finish_current_meeting", {
      durationSec: durationSec == null || !Number.isFinite(durationSec) ? null : Math.max(0, Math.round(durationSec)),
    }),
  async showHomeWindow(): Promise<void> {
    try {
      await invoke("show_home_window");
    } catch (e) {
      console.warn("[overlay] show_home_window failed:", e);
    }
  },
  async openApp(): Promise<void> {
    await invoke("toggle_home_window").catch(() => undefined);
  },
  /// From the overlay: bring the home window up and ask it to open its settings.
  async openSettingsFromOverlay(): Promise<void> {
    await backendApi.showHomeWindow();
    try {
      await emit("open-settings", { returnToMeeting: true });
    } catch (e) {
      console.warn("[overlay] emit open-settings failed:", e);
    }
  },
  returnToActiveMeeting: () => invoke<void>("return_to_active_meeting"),
  /// The home page has sent what must reach the back end before the application quits.
  exitReady: () => invoke<void>("exit_ready"),
  async closeOverlayWindow(): Promise<void> {
    try {
      await invoke("close_overlay_window");
    } catch (e) {
      console.error("[overlay] close_overlay_window:", e);
    }
  },
  getAppVersion: () => invoke<string>("get_app_version").catch(() => "?"),
  setHomeResizable: (resizable: boolean) => invoke<void>("home_set_resizable", { resizable }),
  minimizeHome: () => invoke<void>("home_minimize"),
  /// Launch at login: the shell's autostart commands (an XDG autostart entry).
  getAutostart: async () => (await invoke<boolean | null>("plugin:autostart|is_enabled")) ?? false,
  setAutostart: (on: boolean) => invoke<void>(on ? "plugin:autostart|enable" : "plugin:autostart|disable"),
  checkForUpdatesNow: () => invoke<void>("check_for_updates_now"),

  // --- sign-in and sound access
  authSession: () => invoke<AuthUser | null>("auth_session"),
  login: () => invoke<AuthUser>("keycloak_login"),
  logout: () => invoke<void>("keycloak_logout"),
  permissionStatus: () => invoke<PermissionStatus>("macos_permission_status"),
  requestPermissions: () => invoke<PermissionStatus>("request_macos_permissions"),
  preparePermissionsForMeeting: () => invoke<PermissionStatus>("prepare_macos_permissions_before_meeting"),

  // --- AI answers
  /// The answer stream: its messages come through `onEvent`, in order, until "done" or "error".
  coachStream: (args: Record<string, unknown>, onEvent: (e: CoachStreamEvent) => void) =>
    invoke<unknown, CoachStreamEvent>("coach_stream", args, { onEvent }),
  cancelCoachStream: () => invoke<void>("cancel_coach_stream"),
  captureScreenBase64: () => invoke<string>("capture_screen_base64"),

  // --- settings and privacy
  getQuickSettings: async () => withQuickDefaults(await invoke<Partial<QuickSettings> | null>("get_quick_settings")),
  async patchQuickSettings(patch: Partial<QuickSettings>): Promise<QuickSettings> {
    const next = withQuickDefaults(await invoke<Partial<QuickSettings>>("patch_quick_settings", { patch }));
    await emit("quick-settings-changed", next).catch(() => undefined);
    return next;
  },
  getStealthMode: () => invoke<boolean>("get_stealth_mode"),
  setStealthMode: (enabled: boolean) => invoke<void>("set_stealth_mode", { enabled }),

  // --- dictation and knowledge base
  startAskDictation: () => invoke<void>("start_ask_dictation"),
  stopAskDictation: () => invoke<void>("stop_ask_dictation"),
  kbList: async (profileId: string) => (await invoke<{ docs?: KbDoc[] }>("kb_list", { profileId }))?.docs ?? [],
  kbUpload: (name: string, dataBase64: string, profileId: string) =>
    invoke<unknown>("kb_upload", { name, dataBase64, profileId }),
  kbDelete: (docId: string, profileId: string) => invoke<unknown>("kb_delete", { docId, profileId }),
  kbUsage: (profileId: string) => invoke<KbUsage>("kb_usage", { profileId }),
  kbDocText: (docId: string, profileId: string) => invoke<unknown>("kb_doc_text", { docId, profileId }),

  // --- web-platform account
  kestaApiRequest: <T = unknown>(method: HttpMethod, path: string, body: unknown = null) =>
    invoke<T>("kesta_api_request", { method, path, body: body ?? null }),
  kestaUploadAvatar: (fileName: string, mime: string, dataBase64: string) =>
    invoke<unknown>("kesta_upload_avatar", { fileName, mime, dataBase64 }),
  kestaDeleteAvatar: () => invoke<unknown>("kesta_delete_avatar"),

  // --- profiles and meetings through the meetings proxy
  meetingsApiRequest: meetings,
  listProfiles: () => meetings<AssistantProfile[]>("GET", "/api/profiles"),
  createProfile: (fields: Partial<AssistantProfile>) => meetings<AssistantProfile>("POST", "/api/profiles", fields),
  updateProfile: (id: string, fields: Partial<AssistantProfile>) =>
    meetings<AssistantProfile>("PATCH", `/api/profiles/${seg(id)}`, fields),
  deleteProfile: (id: string) => meetings<unknown>("DELETE", `/api/profiles/${seg(id)}`),
  setActiveProfile: (id: string) => meetings<unknown>("POST", `/api/profiles/${seg(id)}/set-active`),
  createMeeting: () => meetings<MeetingRecord>("POST", "/api/meetings"),
  listMeetings: (limit = 50, offset = 0) => meetings<MeetingRecord[]>("GET", `/api/meetings?limit=${limit}&offset=${offset}`),
  getMeeting: (id: string) => meetings<MeetingRecord>("GET", `/api/meetings/${seg(id)}`),
  searchMeetings: (query: string) =>
    meetings<MeetingRecord[]>("GET", `/api/meetings/search?q=${encodeURIComponent(query)}`),
  finishMeeting: (id: string, durationSec: number) =>
    meetings<unknown>("PATCH", `/api/meetings/${seg(id)}/finish`, { duration_sec: durationSec }),
  resumeMeeting: (id: string) => meetings<unknown>("POST", `/api/meetings/${seg(id)}/resume`),
  deleteMeeting: (id: string) => meetings<unknown>("DELETE", `/api/meetings/${seg(id)}`),
  getTranscript: async (id: string) =>
    cleanTranscript(await meetings<StoredTranscriptEntry[]>("GET", `/api/meetings/${seg(id)}/transcript`)),
  getTurns: (id: string) => meetings<StoredTurn[]>("GET", `/api/meetings/${seg(id)}/turns`),
  emailMeeting: (id: string, body: EmailMeetingBody) => meetings<unknown>("POST", `/api/meetings/${seg(id)}/email`, body),
  updateMeeting: (id: string, fields: Record<string, unknown>) =>
    meetings<MeetingRecord>("PATCH", `/api/meetings/${seg(id)}`, fields),
  async regenerateSummary(id: string, a: RegenerateSummaryArgs = {}): Promise<Record<string, unknown>> {
    const reply = await meetings<Record<string, unknown>>("POST", `/api/meetings/${seg(id)}/regenerate-summary`, {
      initial: a.initial ?? false,
      instruction: a.instruction ?? "",
      profile_id: a.profileId ?? null,
    });
    return reply && typeof reply === "object" ? { ...reply, summary: normaliseSummary(reply.summary) } : reply;
  },
  askMeeting: (id: string, question: string) => meetings<unknown>("POST", `/api/meetings/${seg(id)}/ask`, { question }),

  // --- events
  onCaptureStatus: (h: (s: CaptureStatus) => void) => on("capture-status", h),
  onTranscriptDelta: (h: (d: TranscriptDelta) => void) => on("tone-transcript-delta", h),
  onAskDictationDelta: (h: (d: TranscriptDelta) => void) => on("ask-dictation-delta", h),
  onAskDictationStatus: (h: (s: AskDictationStatus) => void) => on("ask-dictation-status", h),
  onAudioTestLevel: (h: (l: AudioTestLevel) => void) => on("audio-test-level", h),
  onUpdateStatus: (h: (s: UpdateStatus) => void) => on("update-status", h),
  onStealthChanged: (h: (enabled: boolean) => void) => on("stealth-changed", h),
  onQuickSettingsChanged: (h: (s: QuickSettings) => void) =>
    on<Partial<QuickSettings> | null>("quick-settings-changed", (p) => h(withQuickDefaults(p ?? {}))),
  /// The application is about to quit and waits (a few seconds at most) for `exitReady`.
  onAppExiting: (h: (payload: unknown) => void) => on("app-exiting", h),
  onOpenMeeting: (h: (meetingId: unknown) => void) => on("open-meeting", h),
  onOpenSettings: (h: (payload: unknown) => void) => on("open-settings", h),
  onStartMeeting: (h: () => void | Promise<void>) => on("start-meeting", guarded("[overlay] start-meeting handler:", h)),
  emitProfilesActiveChanged: () => emit("profiles:active-changed"),
  onProfilesActiveChanged: (h: () => void | Promise<void>) =>
    on("profiles:active-changed", guarded("[profiles] active-changed handler:", h)),
};

export type BackendApi = typeof backendApi;

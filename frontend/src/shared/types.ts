// Records the application's commands and events carry, as both pages read them.

export interface CaptureStatus {
  running: boolean;
  paused: boolean;
  mic_ok: boolean;
  loopback_ok: boolean;
  error: string | null;
  warming_up: boolean;
}

export interface DeviceInfo {
  name: string;
  kind: "mic" | "loopback" | string;
  is_default: boolean;
}

export interface SttToken {
  text: string;
  is_final?: boolean;
  start_ms?: number;
  end_ms?: number;
  speaker?: string;
  [key: string]: unknown;
}

export interface TranscriptDelta {
  channel: "M" | "K";
  session_seq: number;
  tokens: SttToken[];
  finished?: boolean;
  error_code?: string | number;
  error_message?: string;
  final_audio_proc_ms?: number;
  total_audio_proc_ms?: number;
  [key: string]: unknown;
}

export interface AskDictationStatus {
  state: "listening" | "stopping" | "idle" | "error";
  error: string | null;
}

export interface AudioTestLevel {
  kind: "mic" | "system";
  level: number | null;
  done: boolean;
}

export interface UpdateStatus {
  stage: "checking" | "up_to_date" | "available" | "downloading" | "installing" | "installed" | "error";
  current?: string | null;
  latest?: string | null;
  bytes_downloaded?: number | null;
  total_bytes?: number | null;
  error?: string | null;
  elapsed_ms?: number | null;
}

/// A meeting's pending start, taken once by the overlay.
export interface ResumeCtx {
  elapsedSec: number;
  capSeconds: number;
}

export type ThemeMode = "light" | "dark" | "system";

export interface QuickSettings {
  schema_version: number;
  smart: boolean;
  screenshots: boolean;
  mic_name: string;
  loopback_name: string;
  user_mode: string;
  agc: boolean;
  screenshots_master: boolean;
  overlay_always_on_top: boolean;
  theme: ThemeMode | string;
  [key: string]: unknown;
}

export interface KbDoc {
  doc_id: string;
  doc_name: string;
  chunks: number;
  bytes: number;
}
export interface KbUsage {
  used_bytes: number;
  max_bytes: number;
}

export interface AssistantProfile {
  id: string;
  name: string;
  prompt: string;
  notes_template: string;
  is_auto: boolean;
  is_default: boolean;
  is_active: boolean;
  sort_order: number;
}

/// A meeting as the back end stores it (passed through by the meetings proxy).
export interface MeetingRecord {
  id: string;
  title?: string | null;
  description?: string | null;
  started_at: string;
  duration_sec?: number | null;
  summary?: string | null;
  [key: string]: unknown;
}

export interface StoredTranscriptEntry {
  text: string;
  ts_ms?: number;
  speaker?: string | null;
  [key: string]: unknown;
}

export interface StoredTurn {
  id: string;
  button: string;
  question: string | null;
  response: string;
  ts_ms: number;
  [key: string]: unknown;
}

export interface MeetingListItem {
  id: string;
  title: string;
  description: string;
  startedAt: string;
  durationSec: number | null;
}

export interface SummarySection {
  title: string;
  items: string[];
}
export interface SummaryTask {
  text: string;
  done: boolean;
  assignee: string;
}
export type ParsedSummary =
  | { kind: "sections"; sections: SummarySection[] }
  | {
      kind: "fixed";
      overview: string;
      highlights: string[];
      discussed: string[];
      decisions: string[];
      open_questions: string[];
      tasks: SummaryTask[];
    };

export type HttpMethod = "GET" | "POST" | "PATCH" | "DELETE" | "PUT";

/// The signed-in user as the sign-in commands give it.
export interface AuthUser {
  name?: string | null;
  email?: string | null;
  picture?: string | null;
  sub?: string | null;
  [key: string]: unknown;
}

/// Whether a meeting can record: the sound server's output and the last capture test.
export interface PermissionStatus {
  microphone: string;
  system_audio: string;
  screen_recording: boolean;
  ready: boolean;
}

/// One message of an answer stream's channel.
export type CoachStreamEvent = { kind: "chunk"; text: string } | { kind: "done" } | { kind: "error"; message: string };

// What a meeting's card holds: the record, its summary, transcript and answers, the loads and the
// open dialogs, changed only through cardReducer.
import { parseSummary, type MeetingRecord, type ParsedSummary, type StoredTranscriptEntry, type StoredTurn } from "../../shared";

export type Tab = "summary" | "transcript" | "chat";

export interface CardState {
  meeting: MeetingRecord | null;
  summary: ParsedSummary | null;
  transcript: StoredTranscriptEntry[];
  turns: StoredTurn[];
  load: "loading" | "ready" | "error";
  detailsLoad: "loading" | "ready" | "error";
  loadError: string | null;
  activeTab: Tab;
  summaryBusy: boolean;
  summaryError: boolean;
  remainingToday: number | null;
  askOpen: boolean;
  regenerateOpen: boolean;
}

export const initialCard: CardState = {
  meeting: null,
  summary: null,
  transcript: [],
  turns: [],
  load: "loading",
  detailsLoad: "loading",
  loadError: null,
  activeTab: "summary",
  summaryBusy: false,
  summaryError: false,
  remainingToday: null,
  askOpen: false,
  regenerateOpen: false,
};

export type CardAction =
  | { type: "resetForLoad" }
  | { type: "meetingLoaded"; meeting: MeetingRecord; summary: ParsedSummary | null }
  | { type: "detailsLoaded"; transcript: StoredTranscriptEntry[]; turns: StoredTurn[] }
  | { type: "detailsError" }
  | { type: "detailsRetry" }
  | { type: "loadError"; error: string }
  | { type: "setTab"; tab: Tab }
  | { type: "summaryStart" }
  | { type: "summaryDone"; summary: ParsedSummary | null; remaining: number | null }
  | { type: "summaryFail" }
  | { type: "patchSummary"; summary: ParsedSummary }
  | { type: "setMeeting"; meeting: MeetingRecord }
  | { type: "setAsk"; open: boolean }
  | { type: "setRegenerate"; open: boolean };

export function cardReducer(s: CardState, a: CardAction): CardState {
  switch (a.type) {
    case "resetForLoad":
      return initialCard;
    case "meetingLoaded":
      return {
        ...s,
        meeting: a.meeting,
        summary: a.summary,
        load: "ready",
        loadError: null,
        remainingToday: typeof a.meeting.summary_remaining_today === "number" ? a.meeting.summary_remaining_today : s.remainingToday,
      };
    case "detailsLoaded":
      return { ...s, transcript: a.transcript, turns: a.turns, detailsLoad: "ready" };
    case "detailsError":
      return { ...s, detailsLoad: "error" };
    case "detailsRetry":
      return { ...s, detailsLoad: "loading" };
    case "loadError":
      return { ...s, load: "error", loadError: a.error };
    case "setTab":
      return { ...s, activeTab: a.tab };
    case "summaryStart":
      return { ...s, summaryBusy: true, summaryError: false };
    case "summaryDone":
      return { ...s, summaryBusy: false, summaryError: false, summary: a.summary, remainingToday: a.remaining };
    case "summaryFail":
      return { ...s, summaryBusy: false, summaryError: true };
    case "patchSummary":
      return { ...s, summary: a.summary, summaryError: false };
    case "setMeeting":
      return { ...s, meeting: a.meeting };
    case "setAsk":
      return { ...s, askOpen: a.open };
    case "setRegenerate":
      return { ...s, regenerateOpen: a.open };
  }
}

/// A regeneration's summary, given as a JSON text or as an object.
export function summaryFromReply(value: unknown): ParsedSummary | null {
  if (value == null) return null;
  return parseSummary({ summary: typeof value === "string" ? value : JSON.stringify(value) });
}

// Small record functions of the meetings API: list items, summaries, stored transcripts and the
// "meeting already active" reply. Pure; no bridge.
import type {
  MeetingListItem,
  MeetingRecord,
  ParsedSummary,
  StoredTranscriptEntry,
  SummarySection,
  SummaryTask,
} from "./types";

/// Below this many words a meeting is too short for an automatic summary.
export const SUMMARY_WORD_THRESHOLD = 40;

export function toMeetingListItem(m: MeetingRecord): MeetingListItem {
  return {
    id: m.id,
    title: typeof m.title === "string" ? m.title : "Без названия",
    description: typeof m.description === "string" ? m.description : "",
    startedAt: m.started_at,
    durationSec: typeof m.duration_sec === "number" ? m.duration_sec : null,
  };
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const text = (v: unknown): string => (typeof v === "string" ? v : "");
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

/// The summary's JSON in one of its two forms; null when there is none or it does not parse.
export function parseSummary(meeting: { summary?: unknown }): ParsedSummary | null {
  if (typeof meeting.summary !== "string") return null;
  let raw: unknown;
  try {
    raw = JSON.parse(meeting.summary);
  } catch (e) {
    console.warn("[meeting] parseSummary failed:", e);
    return null;
  }
  const o = isObject(raw) ? raw : {};
  if (Array.isArray(o.sections)) {
    const sections: SummarySection[] = o.sections
      .filter(isObject)
      .map((s) => ({ title: text(s.title), items: texts(s.items) }))
      .filter((s) => s.title !== "");
    return { kind: "sections", sections };
  }
  const tasks: SummaryTask[] = (Array.isArray(o.tasks) ? o.tasks : []).filter(isObject).map((t) => ({
    text: text(t.text),
    done: t.done === true,
    assignee: text(t.assignee),
  }));
  return {
    kind: "fixed",
    overview: text(o.overview),
    highlights: texts(o.highlights),
    discussed: texts(o.discussed),
    decisions: texts(o.decisions),
    open_questions: texts(o.open_questions),
    tasks,
  };
}

/// A summary object is in the sections form when `sections` is a list and `highlights` is not.
export function isSectionsSummary(summary: unknown): boolean {
  return isObject(summary) && Array.isArray(summary.sections) && !Array.isArray(summary.highlights);
}

/// The summary of a regeneration reply: the sections form as it is, any other with a text `overview`.
/// The back end may send it as JSON text; text that is not JSON is taken as the overview itself.
export function normaliseSummary(summary: unknown): unknown {
  if (typeof summary === "string") {
    let parsed: unknown;
    try {
      parsed = JSON.parse(summary);
    } catch {
      return { overview: summary };
    }
    return isObject(parsed) ? normaliseSummary(parsed) : { overview: summary };
  }
  if (isSectionsSummary(summary)) return summary;
  const o = isObject(summary) ? summary : {};
  return { ...o, overview: text(o.overview) };
}

/// Stored entries without the recogniser's markers; entries left empty are dropped.
export function cleanTranscript<T extends StoredTranscriptEntry>(entries: T[]): T[] {
  const out: T[] = [];
  for (const e of entries) {
    const t = text(e.text).replace(/<fin>|<end>/g, "").trim();
    if (t) out.push({ ...e, text: t });
  }
  return out;
}

export function summaryWordCount(entries: { text?: unknown }[]): number {
  let n = 0;
  for (const e of entries) n += text(e.text).split(/\s+/).filter(Boolean).length;
  return n;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

/// The id of the meeting that is already active, read from a failed create-meeting call; else null.
export function meetingAlreadyActiveId(failure: unknown): string | null {
  const message =
    failure instanceof Error ? failure.message : typeof failure === "string" ? failure : "";
  const m = /^HTTP 409:\s*(\{[\s\S]*\})\s*$/.exec(message);
  if (!m) return null;
  try {
    const body = JSON.parse(m[1]);
    const detail = isObject(body) && isObject(body.detail) ? body.detail : null;
    if (detail?.code === "meeting_already_active" && typeof detail.meeting_id === "string" && UUID.test(detail.meeting_id))
      return detail.meeting_id;
  } catch {
    // not JSON: not our reply
  }
  return null;
}

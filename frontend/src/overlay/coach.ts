// AI answers of the overlay: the answer stream over the back end's per-call channel, the screenshot
// race, the reveal of streamed text and the records behind the answer cards.

import type { CoachStreamEvent } from "../shared/types";
import { formatClock } from "./transcript";

export type { CoachStreamEvent };

export type CoachKind = "help" | "say" | "ask" | "recap" | "freeform";
export const BUTTON_KINDS: readonly CoachKind[] = ["help", "say", "ask", "recap"];
const ALL_KINDS: readonly string[] = [...BUTTON_KINDS, "freeform"];

export interface ChatEntry {
  id: string;
  button: CoachKind;
  freeformText?: string;
  timestamp: number;
  whenSec?: number;
  response: string;
  streaming: boolean;
  smart: boolean;
  error?: string;
  elapsedMs?: number;
  imageB64?: string;
}

export interface CoachRequest {
  button: CoachKind;
  transcript: string;
  user_mode: string;
  freeform_text?: string | null;
  chat_history?: ChatHistoryItem[] | null;
  smart?: boolean;
  image_b64?: string | null;
  profile_id?: string | null;
}

export interface ChatHistoryItem {
  button: CoachKind;
  freeform_text: string | null;
  timestamp: number;
  response: string;
}

/// How the stream reaches the application (`backendApi` in the page): the command with a per-call
/// channel, and its cancel.
export interface CoachTransport {
  coachStream(args: Record<string, unknown>, onEvent: (e: CoachStreamEvent) => void): Promise<unknown>;
  cancelCoachStream(): Promise<unknown>;
}

export function coachArgs(req: CoachRequest): Record<string, unknown> {
  return {
    button: req.button,
    transcript: req.transcript,
    userMode: req.user_mode,
    freeformText: req.freeform_text ?? null,
    chatHistory: req.chat_history ?? null,
    smart: req.smart ?? false,
    imageB64: req.image_b64 ?? null,
    profileId: req.profile_id ?? null,
  };
}

const failText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

/// The answer as a sequence of chunks. Ends when the stream says "done"; fails with the stream's
/// or the command's error text; ends quietly once `signal` fires (and asks the back end to stop).
export async function* streamCoach(transport: CoachTransport, req: CoachRequest, signal: AbortSignal): AsyncGenerator<string> {
  const queue: string[] = [];
  let ended = false;
  let message: string | undefined;
  let wake: (() => void) | undefined;
  const poke = () => {
    const w = wake;
    wake = undefined;
    w?.();
  };
  const onAbort = () => {
    transport.cancelCoachStream().catch(() => {});
    poke();
  };
  if (signal.aborted) return;
  signal.addEventListener("abort", onAbort, { once: true });
  const call = transport
    .coachStream(coachArgs(req), (e) => {
      if (ended) return;
      if (e.kind === "chunk") queue.push(e.text);
      else if (e.kind === "done") ended = true;
      else if (e.kind === "error") {
        message = e.message;
        ended = true;
      }
      poke();
    })
    .then(
      () => {
        ended = true;
      },
      (e) => {
        if (message === undefined) message = failText(e);
        ended = true;
      },
    )
    .finally(poke);
  try {
    for (;;) {
      if (signal.aborted) return;
      if (queue.length) {
        yield queue.shift()!;
        continue;
      }
      if (ended) break;
      await new Promise<void>((r) => (wake = r));
    }
    await call;
    if (signal.aborted) return;
    if (message !== undefined) throw new Error(message);
  } finally {
    signal.removeEventListener("abort", onAbort);
  }
}

/// The screenshot for a request, or null when it fails or takes longer than `timeoutMs`: a slow
/// capture never holds the request back.
export function raceScreenshot(
  capture: () => Promise<string>,
  timeoutMs = 500,
  onFail: (e: unknown) => void = (e) => console.warn("[runCoach] capture_screen_base64 failed — fail-open:", e),
): Promise<string | null> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), timeoutMs);
    capture().then(
      (img) => {
        clearTimeout(timer);
        resolve(typeof img === "string" && img !== "" ? img : null);
      },
      (e) => {
        clearTimeout(timer);
        onFail(e);
        resolve(null);
      },
    );
  });
}

/// How much of the backlog one animation frame reveals: a third, at least two characters.
export function revealCount(backlogLength: number): number {
  return Math.min(backlogLength, Math.max(2, Math.ceil(backlogLength / 3)));
}

// ---- entries -------------------------------------------------------------------------------

export const MAX_ENTRIES = 50;
export const MAX_HISTORY = 10;

export type EntryAction =
  | { type: "add"; entry: ChatEntry }
  | { type: "remove"; id: string }
  | { type: "reveal"; id: string; text: string }
  | { type: "fail"; id: string; error: string; elapsedMs: number }
  | { type: "finish"; id: string; elapsedMs?: number }
  | { type: "screenshot"; id: string; imageB64: string }
  | { type: "replace"; entries: ChatEntry[] }
  | { type: "clear" };

export function entriesReducer(entries: ChatEntry[], a: EntryAction): ChatEntry[] {
  const patch = (id: string, f: (e: ChatEntry) => ChatEntry) => {
    const i = entries.findIndex((e) => e.id === id);
    if (i < 0) return entries;
    const next = entries.slice();
    next[i] = f(entries[i]);
    return next;
  };
  switch (a.type) {
    case "add":
      return [...entries, a.entry].slice(-MAX_ENTRIES);
    case "remove":
      return entries.some((e) => e.id === a.id) ? entries.filter((e) => e.id !== a.id) : entries;
    case "reveal":
      return patch(a.id, (e) => ({ ...e, response: e.response + a.text }));
    case "fail":
      return patch(a.id, (e) => ({ ...e, error: a.error, streaming: false, elapsedMs: a.elapsedMs }));
    case "finish":
      return patch(a.id, (e) => ({ ...e, streaming: false, elapsedMs: a.elapsedMs ?? e.elapsedMs }));
    case "screenshot":
      return patch(a.id, (e) => ({ ...e, imageB64: a.imageB64 }));
    case "replace":
      return a.entries;
    case "clear":
      return entries.length ? [] : entries;
  }
}

export function newEntryId(now: number): string {
  return `${now}-${Math.random().toString(36).slice(2, 8).padEnd(6, "0")}`;
}

/// The finished, successful, non-empty answers sent back as context, newest last.
export function chatHistory(entries: readonly ChatEntry[]): ChatHistoryItem[] {
  return entries
    .filter((e) => !e.streaming && !e.error && e.response.trim() !== "")
    .slice(-MAX_HISTORY)
    .map((e) => ({ button: e.button, freeform_text: e.freeformText ?? null, timestamp: e.timestamp, response: e.response }));
}

export interface StoredTurn {
  id: string | number;
  button: string;
  question?: string | null;
  response: string;
  ts_ms: number;
}

/// Stored answers of a resumed meeting as entries; `baseTsMs` is the first stored transcript time.
export function entriesFromTurns(turns: readonly StoredTurn[], baseTsMs: number | undefined): ChatEntry[] {
  return turns.map((t) => {
    const e: ChatEntry = {
      id: `resume-${t.id}`,
      button: ALL_KINDS.includes(t.button) ? (t.button as CoachKind) : "help",
      timestamp: t.ts_ms,
      response: typeof t.response === "string" ? t.response : "",
      streaming: false,
      smart: false,
    };
    if (typeof t.question === "string") e.freeformText = t.question;
    if (baseTsMs !== undefined && baseTsMs > 1e11 && t.ts_ms >= baseTsMs) e.whenSec = Math.round((t.ts_ms - baseTsMs) / 1000);
    return e;
  });
}

/// The stored transcript of a resumed meeting as the text that goes ahead of the live one.
export function priorTranscriptText(entries: readonly { channel: string; text: string }[]): string {
  return entries
    .filter((e) => typeof e.text === "string" && e.text.trim() !== "")
    .map((e) => `${e.channel === "M" ? "Я" : "Собеседник"}: ${e.text.trim()}`)
    .join("\n");
}

// ---- cards ---------------------------------------------------------------------------------

export interface AnswerCard {
  id: string;
  kind: CoachKind;
  smart: boolean;
  when: string;
  query?: string;
  body: string;
  streaming: boolean;
  fresh: boolean;
  screenshot?: string;
  failed: boolean;
}

const TABLE_SEPARATOR = /^[ \t]*\|?[ \t]*:?-{2,}:?[ \t]*\|[ \t]*:?-{2,}/m;
export const hasMarkdownTable = (text: string) => TABLE_SEPARATOR.test(text);

export const FRESH_MS = 60_000;

export function answerCards(entries: readonly ChatEntry[], callStartMs: number, now: number): AnswerCard[] {
  return entries.map((e, i) => {
    const whenSec = e.whenSec ?? Math.max(0, (e.timestamp - callStartMs) / 1000);
    const last = i === entries.length - 1;
    const card: AnswerCard = {
      id: e.id,
      kind: e.button,
      smart: e.smart,
      when: formatClock(whenSec),
      body: e.error ?? e.response,
      streaming: e.streaming,
      fresh: last && !e.streaming && now - e.timestamp < FRESH_MS && !hasMarkdownTable(e.response),
      failed: e.error !== undefined,
    };
    if (e.freeformText !== undefined) card.query = e.freeformText;
    if (e.imageB64) card.screenshot = e.imageB64;
    return card;
  });
}

export const KIND_META: Record<string, { icon: string; label: string }> = {
  help: { icon: "lightbulb", label: "Помощь" },
  say: { icon: "chat_bubble", label: "Что сказать?" },
  ask: { icon: "help", label: "Вопросы" },
  recap: { icon: "summarize", label: "Сводка" },
  freeform: { icon: "edit", label: "Запрос" },
};

export function kindMeta(kind: string): { icon: string; label: string } {
  return KIND_META[kind] ?? { icon: "auto_awesome", label: kind };
}

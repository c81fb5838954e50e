// The live transcript of a meeting: recognition frames of two channels folded into committed
// lines and one open utterance per channel. Every function here is pure over plain records: a
// merge never changes its input state, and committed lines are shared between states.

export type Channel = "M" | "K";

export interface SttToken {
  text: string;
  is_final: boolean;
  start_ms?: number;
  end_ms?: number;
  speaker?: string;
  confidence?: number;
}

export interface TranscriptDelta {
  channel: Channel;
  session_seq: number;
  tokens: SttToken[];
  finished?: boolean;
  error_code?: number;
  error_message?: string;
}

export interface TranscriptLine {
  id: string;
  channel: Channel;
  speaker?: string;
  text: string;
  confirmedText: string;
  partial: boolean;
  seq: number;
  atMs: number;
}

export interface ChannelTranscriptState {
  sessionSeq: number;
  lines: readonly TranscriptLine[];
  flushedText: string;
  windowFinalText: string;
  partialText: string;
  prevWindowFinals: readonly SttToken[];
  openSpeaker?: string;
  openSeq?: number;
  openAtMs?: number;
  committedThroughMs: number;
  openMaxFinalMs: number;
  partialMaxMs: number;
}

/// Committed lines of both channels in `seq` order with their echo verdicts. A verdict depends
/// only on the committed lines before it, so it is computed once when a line commits (and again
/// only for the few recent lines after it when a line commits out of order).
export interface CommittedEntry {
  line: TranscriptLine;
  /// The text as the echo comparison sees it.
  norm: string;
  /// An echo of the other channel: kept in the state, left out of the listing.
  hidden: boolean;
}

export interface CommittedIndex {
  entries: readonly CommittedEntry[];
  /// How many entries are listed (not hidden).
  shown: number;
}

export interface TranscriptMergeState {
  M: ChannelTranscriptState;
  K: ChannelTranscriptState;
  callStartMs: number;
  kSpeakers: readonly string[];
  committed: CommittedIndex;
}

// Page-wide counters: never reset, so ids and order numbers stay unique across meetings.
let nextLineId = 1;
let nextSeq = 1;
const takeSeq = () => nextSeq++;

export const END_MARK = "<end>";
export const FIN_MARK = "<fin>";
const isMarker = (t: SttToken) => t.text === END_MARK || t.text === FIN_MARK;
const hasSpeaker = (s: string | undefined): s is string => s !== undefined && s !== "" && s !== "0";
const tokenTime = (t: SttToken) => t.end_ms ?? t.start_ms;

function newChannel(sessionSeq = 0, lines: readonly TranscriptLine[] = []): ChannelTranscriptState {
  return {
    sessionSeq,
    lines,
    flushedText: "",
    windowFinalText: "",
    partialText: "",
    prevWindowFinals: [],
    committedThroughMs: -1,
    openMaxFinalMs: -1,
    partialMaxMs: -1,
  };
}

const EMPTY_INDEX: CommittedIndex = { entries: [], shown: 0 };

export function newTranscriptMergeState(now: number = Date.now()): TranscriptMergeState {
  return { M: newChannel(), K: newChannel(), callStartMs: now, kSpeakers: [], committed: EMPTY_INDEX };
}

// ---- echo filter ---------------------------------------------------------------------------

export const ECHO_WINDOW_MS = 3500;
const ECHO_MIN_CHARS = 8;
const ECHO_MIN_WORDS = 2;
const ECHO_MIN_SIMILARITY = 0.85;

export function normaliseForEcho(text: string): string {
  return text.toLowerCase().replace(/[^\p{L}\p{N}]/gu, "");
}

const wordCount = (text: string) => {
  const t = text.trim();
  return t === "" ? 0 : t.split(/\s+/).length;
};

/// 1 − Levenshtein distance / longer length, over UTF-16 code units.
export function similarity(a: string, b: string): number {
  if (a === b) return 1;
  if (a.length === 0 || b.length === 0) return 0;
  const longer = Math.max(a.length, b.length);
  let prev = new Array<number>(b.length + 1);
  let cur = new Array<number>(b.length + 1);
  for (let j = 0; j <= b.length; j++) prev[j] = j;
  for (let i = 1; i <= a.length; i++) {
    cur[0] = i;
    const ca = a.charCodeAt(i - 1);
    for (let j = 1; j <= b.length; j++) {
      const cost = ca === b.charCodeAt(j - 1) ? 0 : 1;
      cur[j] = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost);
    }
    [prev, cur] = [cur, prev];
  }
  return 1 - prev[b.length] / longer;
}

function isEchoAt(entries: readonly CommittedEntry[], i: number): boolean {
  const { line, norm: n } = entries[i];
  if (n.length < ECHO_MIN_CHARS || wordCount(line.text) < ECHO_MIN_WORDS) return false;
  for (let j = i - 1; j >= 0; j--) {
    if (entries[j].hidden) continue;
    const other = entries[j].line;
    if (other.atMs < line.atMs - ECHO_WINDOW_MS) break;
    if (other.channel === line.channel) continue;
    const m = entries[j].norm;
    // The length gap alone can rule out the required similarity.
    if (Math.abs(m.length - n.length) > (1 - ECHO_MIN_SIMILARITY) * Math.max(m.length, n.length)) continue;
    if (similarity(m, n) >= ECHO_MIN_SIMILARITY) return true;
  }
  return false;
}

function indexCommit(index: CommittedIndex, line: TranscriptLine): CommittedIndex {
  const entries = index.entries.slice();
  // Lines usually commit in order; an out-of-order one is placed by its seq, and the verdicts
  // after it (a few recent lines) are taken again.
  let at = entries.length;
  while (at > 0 && entries[at - 1].line.seq > line.seq) at--;
  entries.splice(at, 0, { line, norm: normaliseForEcho(line.text), hidden: false });
  let shown = index.shown + 1;
  for (let i = at; i < entries.length; i++) {
    const e = entries[i];
    const hidden = isEchoAt(entries, i);
    if (hidden === e.hidden) continue;
    entries[i] = { ...e, hidden };
    shown += hidden ? -1 : 1;
  }
  return { entries, shown };
}

// ---- merge ---------------------------------------------------------------------------------

interface Draft {
  M: ChannelTranscriptState;
  K: ChannelTranscriptState;
  callStartMs: number;
  kSpeakers: readonly string[];
  committed: CommittedIndex;
}

function commit(d: Draft, c: Channel): void {
  const ch = d[c];
  const confirmed = (ch.flushedText + ch.windowFinalText).trim();
  let lines = ch.lines;
  if (confirmed !== "") {
    const line: TranscriptLine = {
      id: String(nextLineId++).padStart(12, "0"),
      channel: c,
      text: confirmed,
      confirmedText: confirmed,
      partial: false,
      seq: ch.openSeq ?? takeSeq(),
      atMs: ch.openAtMs ?? 0,
    };
    if (c === "K" && ch.openSpeaker !== undefined) line.speaker = ch.openSpeaker;
    lines = [...ch.lines, line];
    d.committed = indexCommit(d.committed, line);
  }
  d[c] = {
    ...newChannel(ch.sessionSeq, lines),
    committedThroughMs: Math.max(ch.committedThroughMs, ch.openMaxFinalMs),
  };
}

function flush(d: Draft, c: Channel): void {
  const ch = d[c];
  const whole = ch.flushedText + ch.windowFinalText + ch.partialText;
  if (whole.trim() === "") return;
  d[c] = {
    ...ch,
    flushedText: whole,
    windowFinalText: "",
    partialText: "",
    openMaxFinalMs: Math.max(ch.openMaxFinalMs, ch.partialMaxMs),
  };
  commit(d, c);
}

const other = (c: Channel): Channel => (c === "M" ? "K" : "M");

/// Two tokens are the same word of the same audio (used to skip re-sent finals).
export function sameToken(a: SttToken, b: SttToken): boolean {
  if (a.start_ms !== undefined && b.start_ms !== undefined) return a.start_ms === b.start_ms;
  if (a.end_ms !== undefined && b.end_ms !== undefined) return a.end_ms === b.end_ms && a.text === b.text;
  return a.start_ms === undefined && b.start_ms === undefined && a.text === b.text;
}

function applyFrame(d: Draft, c: Channel, tokens: readonly SttToken[], now: number): void {
  let ch = d[c];
  const hasMarker = tokens.some(isMarker);
  const content = tokens.filter((t) => !isMarker(t));
  const newFinals = content.filter(
    (t) => t.is_final && !(t.start_ms !== undefined && t.start_ms < ch.committedThroughMs),
  );
  let openMaxFinalMs = ch.openMaxFinalMs;
  for (const t of newFinals) {
    const tt = tokenTime(t);
    if (tt !== undefined && tt > openMaxFinalMs) openMaxFinalMs = tt;
  }
  const windowStart = newFinals.length ? newFinals[0].start_ms : undefined;
  let flushedText = ch.flushedText;
  for (const p of ch.prevWindowFinals) {
    if (newFinals.length === 0 || (p.start_ms !== undefined && windowStart !== undefined && p.start_ms < windowStart))
      flushedText += p.text;
  }
  let partialText = "";
  let partialMaxMs = -1;
  for (const t of content) {
    if (t.is_final) continue;
    partialText += t.text;
    const tt = tokenTime(t);
    if (tt !== undefined && tt > partialMaxMs) partialMaxMs = tt;
  }
  let openSpeaker = ch.openSpeaker;
  if (c === "K" && openSpeaker === undefined) openSpeaker = newFinals.find((t) => hasSpeaker(t.speaker))?.speaker;
  if (c === "K" && openSpeaker !== undefined && !d.kSpeakers.includes(openSpeaker))
    d.kSpeakers = [...d.kSpeakers, openSpeaker];
  ch = {
    ...ch,
    flushedText,
    windowFinalText: newFinals.map((t) => t.text).join(""),
    prevWindowFinals: newFinals,
    partialText,
    partialMaxMs,
    openMaxFinalMs,
    openSpeaker,
  };
  d[c] = ch;

  if (newFinals.length) {
    const o = d[other(c)];
    if (o.openSeq !== undefined && (o.flushedText + o.windowFinalText).trim() !== "") commit(d, other(c));
  }
  ch = d[c];
  if ((ch.flushedText || ch.windowFinalText || ch.partialText) && ch.openSeq === undefined) {
    d[c] = { ...ch, openSeq: takeSeq(), openAtMs: Math.max(0, now - d.callStartMs) };
  }
  if (hasMarker) commit(d, c);
}

/// Split points of a far-side frame: positions in the frame's non-marker tokens where a new
/// speaker's run begins.
function speakerSplitPoints(ch: ChannelTranscriptState, content: readonly SttToken[]): number[] {
  const points: number[] = [];
  let current = ch.openSpeaker;
  content.forEach((t, i) => {
    if (!t.is_final) return;
    if (t.start_ms !== undefined && t.start_ms < ch.committedThroughMs) return;
    if (ch.prevWindowFinals.some((p) => sameToken(p, t))) return;
    if (!hasSpeaker(t.speaker)) return;
    if (current !== undefined && current !== t.speaker) points.push(i);
    current = t.speaker;
  });
  return points;
}

export function mergeTranscriptDelta(
  state: TranscriptMergeState,
  delta: TranscriptDelta,
  now: number = Date.now(),
): TranscriptMergeState {
  const c: Channel = delta.channel === "M" ? "M" : "K";
  const d: Draft = { ...state };
  const tokens = Array.isArray(delta.tokens) ? delta.tokens : [];

  if (delta.session_seq !== d[c].sessionSeq) {
    flush(d, c);
    d[c] = newChannel(delta.session_seq, d[c].lines);
  }
  if (delta.error_code !== undefined || delta.finished === true || (tokens.length === 1 && tokens[0].text === FIN_MARK)) {
    flush(d, c);
    return d;
  }
  if (c === "K") {
    const content = tokens.filter((t) => !isMarker(t));
    const points = speakerSplitPoints(d.K, content);
    if (points.length) {
      const markers = tokens.filter(isMarker);
      let from = 0;
      for (const at of points) {
        applyFrame(d, c, [...content.slice(from, at), { text: END_MARK, is_final: true, confidence: 1 }], now);
        from = at;
      }
      applyFrame(d, c, [...content.slice(from), ...markers], now);
      return d;
    }
  }
  applyFrame(d, c, tokens, now);
  return d;
}

// ---- listing and labels --------------------------------------------------------------------

function openLine(ch: ChannelTranscriptState, c: Channel): TranscriptLine | undefined {
  const text = ch.flushedText + ch.windowFinalText + ch.partialText;
  if (text === "") return undefined;
  const line: TranscriptLine = {
    id: `open-${c}`,
    channel: c,
    text,
    confirmedText: ch.flushedText + ch.windowFinalText,
    partial: true,
    seq: ch.openSeq ?? Number.POSITIVE_INFINITY,
    atMs: ch.openAtMs ?? 0,
  };
  if (c === "K" && ch.openSpeaker !== undefined) line.speaker = ch.openSpeaker;
  return line;
}

/// All lines in display order, echoes of the other channel left out. Open lines never take part
/// in the echo comparison, so the committed verdicts are taken from the index as they are.
export function listTranscriptLines(state: TranscriptMergeState): TranscriptLine[] {
  const out: TranscriptLine[] = [];
  for (const e of state.committed.entries) if (!e.hidden) out.push(e.line);
  for (const c of ["M", "K"] as const) {
    const open = openLine(state[c], c);
    if (!open) continue;
    let at = out.length;
    while (at > 0 && out[at - 1].seq > open.seq) at--;
    out.splice(at, 0, open);
  }
  return out;
}

/// The last `limit` lines of the listing and the listing's length, without walking the whole
/// meeting: what the view needs on every frame.
export function listRecentLines(state: TranscriptMergeState, limit: number): { lines: TranscriptLine[]; total: number } {
  const { entries, shown } = state.committed;
  const out: TranscriptLine[] = [];
  for (let i = entries.length - 1; i >= 0 && out.length < limit; i--) if (!entries[i].hidden) out.push(entries[i].line);
  out.reverse();
  const tailCommitted = out.length;
  let total = shown;
  for (const c of ["M", "K"] as const) {
    const open = openLine(state[c], c);
    if (!open) continue;
    total++;
    let at = out.length;
    while (at > 0 && out[at - 1].seq > open.seq) at--;
    // An open line older than the whole tail lies before it, unless the tail is all there is.
    if (at === 0 && shown > tailCommitted) continue;
    out.splice(at, 0, open);
  }
  return { lines: out.length > limit ? out.slice(out.length - limit) : out, total };
}

export function speakerNumber(state: TranscriptMergeState, line: Pick<TranscriptLine, "channel" | "speaker">): number | undefined {
  if (line.channel !== "K" || line.speaker === undefined || state.kSpeakers.length < 2) return undefined;
  const i = state.kSpeakers.indexOf(line.speaker);
  return i < 0 ? undefined : i + 1;
}

export function labelFor(channel: string, speakerNo?: number): string {
  if (channel === "M") return "Я";
  return speakerNo !== undefined ? `Собеседник ${speakerNo}` : "Собеседник";
}

export function speakerLabel(state: TranscriptMergeState, line: TranscriptLine): string {
  return labelFor(line.channel, speakerNumber(state, line));
}

export function transcriptText(state: TranscriptMergeState): string {
  return listTranscriptLines(state)
    .map((l) => `${speakerLabel(state, l)}: ${l.text}`)
    .join("\n");
}

/// True while either channel is in the middle of an utterance (words not yet committed).
export function utteranceInProgress(state: TranscriptMergeState): boolean {
  return (["M", "K"] as const).some((c) => state[c].partialText.trim() !== "" || state[c].windowFinalText !== "");
}

// ---- times ---------------------------------------------------------------------------------

/// Time during which capture was not live, in ms since the state's start.
export interface PauseIntervals {
  closed: readonly { start: number; end: number }[];
  openStart?: number;
  hasRun: boolean;
}

export const NO_PAUSES: PauseIntervals = { closed: [], hasRun: false };

/// Live ended: an interval opens, but only once capture has run in this state.
export function pauseBegin(p: PauseIntervals, atMs: number): PauseIntervals {
  if (!p.hasRun || p.openStart !== undefined) return p;
  return { ...p, openStart: atMs };
}

/// Live began: the open interval closes.
export function pauseEnd(p: PauseIntervals, atMs: number): PauseIntervals {
  if (p.openStart === undefined) return { ...p, hasRun: true };
  return { closed: [...p.closed, { start: p.openStart, end: atMs }], hasRun: true };
}

/// A line's time with the paused and stopped spans taken out.
export function liveTimeMs(t: number, p: PauseIntervals): number {
  if (!(t > 0)) return 0;
  let out = t;
  for (const iv of p.closed) if (iv.start < t) out -= Math.min(iv.end, t) - iv.start;
  if (p.openStart !== undefined && p.openStart < t) out -= t - p.openStart;
  return Math.max(0, out);
}

const two = (n: number) => String(n).padStart(2, "0");

/// Whole seconds as 01:10, or 1:02:05 from one hour on.
export function formatClock(totalSec: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(totalSec) ? totalSec : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(rest)}` : `${two(m)}:${two(rest)}`;
}

// ---- display rows --------------------------------------------------------------------------

export interface TranscriptRow {
  id: string;
  who: Channel;
  speakerNo?: number;
  time: string;
  text: string;
  partial: boolean;
  confirmedText: string;
}

export function transcriptRows(state: TranscriptMergeState, pauses: PauseIntervals, lines = listTranscriptLines(state)): TranscriptRow[] {
  return lines.map((l) => ({
    id: l.id,
    who: l.channel,
    speakerNo: speakerNumber(state, l),
    time: formatClock(liveTimeMs(l.atMs, pauses) / 1000),
    text: l.text,
    partial: l.partial,
    confirmedText: l.confirmedText,
  }));
}

export interface StoredTranscriptEntry {
  id: string | number;
  channel: string;
  speaker?: string | null;
  text: string;
  ts_ms: number;
}

/// Rows of the stored part of a resumed meeting, shown before the live lines.
export function priorRows(entries: readonly StoredTranscriptEntry[]): TranscriptRow[] {
  const kept = entries.filter((e) => typeof e.text === "string" && e.text.trim() !== "");
  const base = kept.length ? kept[0].ts_ms : 0;
  const relative = base > 1e11;
  return kept.map((e) => ({
    id: `prior-${e.id}`,
    who: e.channel === "M" ? "M" : "K",
    time: formatClock(Math.max(0, (relative ? e.ts_ms - base : e.ts_ms) / 1000)),
    text: e.text,
    partial: false,
    confirmedText: e.text,
  }));
}

export const MAX_ROWS = 120;

/// The rows the view draws and whether earlier ones were folded away.
export function visibleRows<T>(rows: readonly T[]): { rows: readonly T[]; folded: boolean } {
  return rows.length > MAX_ROWS ? { rows: rows.slice(rows.length - MAX_ROWS), folded: true } : { rows, folded: false };
}

/// What the copy button puts on the clipboard: bold marks unwrapped, stray ones removed.
export function copyText(text: string): string {
  return text.replace(/\*\*([\s\S]*?)\*\*/g, "$1").replace(/\*\*/g, "");
}

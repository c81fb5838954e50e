// Merges and lists a three-hour, two-channel meeting (about 5,000 lines) frame by frame, the way
// the overlay does on every recognition frame, and reports the per-frame cost at the start and
// at the end of the meeting. Not a test: run it by hand, `node --expose-gc bench/transcript-merge.bench.mjs`.
import { runnerImport } from "vite";

const { module: t } = await runnerImport(new URL("../src/overlay/transcript.ts", import.meta.url).pathname);

const HOURS = 3;
const LINES = 5000;
const FRAMES_PER_LINE = 5; // four growing windows of an utterance, then its end marker
const words = "да нет давайте бюджет договор сроки цена замер окно монтаж этаж дом размер профиль стекло".split(" ");

function frames() {
  const out = [];
  const spanMs = (HOURS * 3600_000) / LINES;
  const seqs = { M: 1, K: 1 };
  const audioMs = { M: 0, K: 0 };
  for (let line = 0; line < LINES; line++) {
    const c = line % 3 === 2 ? "M" : "K";
    if (line > 0 && line % 900 === 0) {
      seqs[c]++; // a reconnection now and then
      audioMs[c] = 0;
    }
    const wallAt = line * spanMs;
    // Every tenth microphone line is the far side's last line heard again.
    const source = c === "M" && line % 10 === 5 ? line - 1 : line;
    const text = (k) => " " + words[(source * 7 + k * 3) % words.length];
    const finals = [];
    for (let f = 0; f < FRAMES_PER_LINE - 1; f++) {
      const start = (audioMs[c] += 400);
      finals.push({ text: text(f), is_final: true, start_ms: start, end_ms: start + 300, speaker: c === "K" ? String(1 + (line % 4 === 0)) : undefined });
      out.push({ at: wallAt + f * 300, d: { channel: c, session_seq: seqs[c], tokens: [...finals.slice(-2), { text: text(f + 1), is_final: false, start_ms: start + 400 }] } });
    }
    out.push({ at: wallAt + 1200, d: { channel: c, session_seq: seqs[c], tokens: [{ text: "<end>", is_final: true }] } });
  }
  return out;
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const us = (ms) => `${(ms * 1000).toFixed(1)} µs`;

const all = frames();
const T0 = 1_700_000_000_000;
let state = t.newTranscriptMergeState(T0);
const costs = [];
for (const { at, d } of all) {
  const a = performance.now();
  state = t.mergeTranscriptDelta(state, d, T0 + at);
  const { lines } = t.listRecentLines(state, t.MAX_ROWS);
  t.transcriptRows(state, t.NO_PAUSES, lines);
  costs.push(performance.now() - a);
}

const listed = t.listTranscriptLines(state).length;
const window = Math.floor(all.length / 10);
const head = costs.slice(0, window);
const tail = costs.slice(-window);
console.log(`frames ${all.length}, committed lines ${state.M.lines.length + state.K.lines.length}, listed ${listed}`);
console.log(`per frame (merge + the view's rows), first ${window} frames: p50 ${us(pct(head, 50))}  p99 ${us(pct(head, 99))}`);
console.log(`per frame (merge + the view's rows), last  ${window} frames: p50 ${us(pct(tail, 50))}  p99 ${us(pct(tail, 99))}`);
console.log(`end / start: p50 ×${(pct(tail, 50) / pct(head, 50)).toFixed(2)}  p99 ×${(pct(tail, 99) / pct(head, 99)).toFixed(2)}`);

const a = performance.now();
const text = t.transcriptText(state);
console.log(`full listing + transcript text for one AI request at the end: ${(performance.now() - a).toFixed(2)} ms (${text.length} chars)`);
globalThis.gc?.();
console.log(`heap after the meeting: ${(process.memoryUsage().heapUsed / 2 ** 20).toFixed(1)} MiB${globalThis.gc ? "" : " (run with --expose-gc for a settled figure)"}`);

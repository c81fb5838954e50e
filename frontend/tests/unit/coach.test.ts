import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ChatEntry,
  CoachStreamEvent,
  CoachTransport,
  answerCards,
  chatHistory,
  entriesFromTurns,
  entriesReducer,
  priorTranscriptText,
  raceScreenshot,
  revealCount,
  streamCoach,
} from "../../src/overlay/coach";

const REQ = { button: "help" as const, transcript: "Я: привет", user_mode: "" };

// A back end whose stream is driven step by step from the test.
function scriptedTransport() {
  let emit!: (e: CoachStreamEvent) => void;
  let settle!: { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const transport: CoachTransport = {
    coachStream(args, onEvent) {
      calls.push({ cmd: "coach_stream", args });
      emit = onEvent;
      return new Promise((resolve, reject) => (settle = { resolve, reject }));
    },
    cancelCoachStream: async () => void calls.push({ cmd: "cancel_coach_stream" }),
  };
  return { transport, calls, emit: (e: CoachStreamEvent) => emit(e), settle: () => settle };
}

async function collect(gen: AsyncGenerator<string>): Promise<{ chunks: string[]; error?: string }> {
  const chunks: string[] = [];
  try {
    for await (const c of gen) chunks.push(c);
    return { chunks };
  } catch (e) {
    return { chunks, error: (e as Error).message };
  }
}

describe("streamCoach", () => {
  it("sends the request's fields as command arguments with nulls for the missing ones", async () => {
    const s = scriptedTransport();
    const out = collect(streamCoach(s.transport, REQ, new AbortController().signal));
    s.emit({ kind: "done" });
    s.settle().resolve(null);
    await out;
    expect(s.calls[0]).toEqual({
      cmd: "coach_stream",
      args: { button: "help", transcript: "Я: привет", userMode: "", freeformText: null, chatHistory: null, smart: false, imageB64: null, profileId: null },
    });
  });

  const cases: { name: string; script: (s: ReturnType<typeof scriptedTransport>) => void; chunks: string[]; error?: string }[] = [
    {
      name: "chunks then done",
      script: (s) => {
        s.emit({ kind: "chunk", text: "Да" });
        s.emit({ kind: "chunk", text: ", конечно" });
        s.emit({ kind: "done" });
        s.settle().resolve(null);
      },
      chunks: ["Да", ", конечно"],
    },
    {
      name: "chunk, chunk, error: the stream fails with the message",
      script: (s) => {
        s.emit({ kind: "chunk", text: "a" });
        s.emit({ kind: "chunk", text: "b" });
        s.emit({ kind: "error", message: "ошибка стрима: reset" });
        s.settle().resolve(null);
      },
      chunks: ["a", "b"],
      error: "ошибка стрима: reset",
    },
    {
      name: "the command's own failure when no message came",
      script: (s) => s.settle().reject("Сначала начните встречу, затем запросите подсказку."),
      chunks: [],
      error: "Сначала начните встречу, затем запросите подсказку.",
    },
    {
      name: "a stream message wins over the command's failure",
      script: (s) => {
        s.emit({ kind: "error", message: "первая" });
        s.settle().reject("вторая");
      },
      chunks: [],
      error: "первая",
    },
    {
      name: "a chunk after done is ignored",
      script: (s) => {
        s.emit({ kind: "done" });
        s.emit({ kind: "chunk", text: "поздно" });
        s.settle().resolve(null);
      },
      chunks: [],
    },
  ];
  it.each(cases)("$name", async ({ script, chunks, error }) => {
    const s = scriptedTransport();
    const out = collect(streamCoach(s.transport, REQ, new AbortController().signal));
    await Promise.resolve();
    script(s);
    expect(await out).toEqual(error ? { chunks, error } : { chunks });
  });

  it("ends quietly on cancel and asks the back end to stop", async () => {
    const s = scriptedTransport();
    const ac = new AbortController();
    const gen = streamCoach(s.transport, REQ, ac.signal);
    const first = gen.next();
    s.emit({ kind: "chunk", text: "начало" });
    expect(await first).toEqual({ value: "начало", done: false });
    const next = gen.next();
    ac.abort();
    s.settle().reject("cancelled");
    expect(await next).toEqual({ value: undefined, done: true });
    expect(s.calls.map((c) => c.cmd)).toEqual(["coach_stream", "cancel_coach_stream"]);
  });
});

describe("raceScreenshot", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());
  const later = <T,>(ms: number, f: () => T) => () => new Promise<string>((res, rej) => setTimeout(() => { try { res(f() as string); } catch (e) { rej(e); } }, ms));

  it.each([
    { name: "an image within 500 ms goes along", capture: later(300, () => "JPEG"), image: "JPEG", failed: false },
    { name: "a capture needing 800 ms is raced out", capture: later(800, () => "JPEG"), image: null, failed: false },
    { name: "a failed capture yields no image and a warning", capture: later(10, () => { throw "denied"; }), image: null, failed: true },
    { name: "an empty image counts as none", capture: later(10, () => ""), image: null, failed: false },
  ])("$name", async ({ capture, image, failed }) => {
    const onFail = vi.fn();
    const p = raceScreenshot(capture, 500, onFail);
    await vi.advanceTimersByTimeAsync(1000);
    expect(await p).toBe(image);
    expect(onFail).toHaveBeenCalledTimes(failed ? 1 : 0);
  });
});

describe("answer reducer", () => {
  const entry = (id: string, over: Partial<ChatEntry> = {}): ChatEntry => ({
    id,
    button: "help",
    timestamp: 1000,
    response: "",
    streaming: true,
    smart: false,
    ...over,
  });

  it("reveals a 30-character backlog as 10, 7, 5, 3, 2, 2, 1", () => {
    const steps: number[] = [];
    for (let left = 30; left > 0; ) {
      const n = revealCount(left);
      steps.push(n);
      left -= n;
    }
    expect(steps).toEqual([10, 7, 5, 3, 2, 2, 1]);
  });

  it("keeps the last 50 entries", () => {
    let list: ChatEntry[] = [];
    for (let i = 1; i <= 51; i++) list = entriesReducer(list, { type: "add", entry: entry(String(i)) });
    expect(list.length).toBe(50);
    expect(list[0].id).toBe("2");
  });

  it("a failure replaces the shown body by the error text and stops streaming", () => {
    let list = entriesReducer([], { type: "add", entry: entry("a") });
    list = entriesReducer(list, { type: "reveal", id: "a", text: "частичный " });
    list = entriesReducer(list, { type: "fail", id: "a", error: "ошибка стрима: x", elapsedMs: 900 });
    const [card] = answerCards(list, 0, 2000);
    expect(card).toMatchObject({ body: "ошибка стрима: x", streaming: false, failed: true });
    expect(list[0].response).toBe("частичный ");
  });

  it("chat history holds at most 10 finished, successful, non-empty answers", () => {
    const list: ChatEntry[] = [
      entry("err", { streaming: false, response: "x", error: "e" }),
      entry("empty", { streaming: false, response: "  " }),
      ...Array.from({ length: 12 }, (_, i) => entry(`ok${i}`, { streaming: false, response: `r${i}`, freeformText: i === 11 ? "q" : undefined })),
      entry("live", { response: "идёт" }),
    ];
    const h = chatHistory(list);
    expect(h.map((x) => x.response)).toEqual(["r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11"]);
    expect(h[9]).toEqual({ button: "help", freeform_text: "q", timestamp: 1000, response: "r11" });
  });

  it("a finished answer is fresh for a minute unless it holds a table", () => {
    const plain = [entry("a", { streaming: false, response: "ok", timestamp: 10_000 })];
    expect(answerCards(plain, 0, 30_000)[0].fresh).toBe(true);
    expect(answerCards(plain, 0, 80_000)[0].fresh).toBe(false);
    const table = [entry("a", { streaming: false, response: "| a | b |\n| --- | :--: |\n| 1 | 2 |", timestamp: 10_000 })];
    expect(answerCards(table, 0, 30_000)[0].fresh).toBe(false);
    expect(answerCards([entry("a"), ...plain], 0, 30_000).map((c) => c.fresh)).toEqual([false, true]);
  });

  it("card times come from the meeting time or the click", () => {
    const cards = answerCards([entry("a", { whenSec: 3725 }), entry("b", { timestamp: 95_000 })], 5000, 0);
    expect(cards.map((c) => c.when)).toEqual(["1:02:05", "01:30"]);
  });

  it("stored turns become finished entries; an unknown kind shows as help", () => {
    const base = 1_700_000_000_000;
    const list = entriesFromTurns(
      [
        { id: 7, button: "say", question: null, response: "Скажите так", ts_ms: base + 61_400 },
        { id: 8, button: "weird", question: "А?", response: "Б", ts_ms: base - 5 },
      ],
      base,
    );
    expect(list).toEqual([
      { id: "resume-7", button: "say", timestamp: base + 61_400, response: "Скажите так", streaming: false, smart: false, whenSec: 61 },
      { id: "resume-8", button: "help", freeformText: "А?", timestamp: base - 5, response: "Б", streaming: false, smart: false },
    ]);
  });

  it("the prior transcript text labels channels and trims", () => {
    expect(
      priorTranscriptText([
        { channel: "M", text: " Да " },
        { channel: "K", text: "" },
        { channel: "X", text: "Нет" },
      ]),
    ).toBe("Я: Да\nСобеседник: Нет");
  });
});

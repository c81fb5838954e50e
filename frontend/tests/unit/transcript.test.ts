import { describe, expect, it } from "vitest";
import {
  Channel,
  NO_PAUSES,
  SttToken,
  TranscriptDelta,
  TranscriptMergeState,
  copyText,
  formatClock,
  listTranscriptLines,
  listRecentLines,
  liveTimeMs,
  mergeTranscriptDelta,
  newTranscriptMergeState,
  pauseBegin,
  pauseEnd,
  priorRows,
  similarity,
  speakerLabel,
  transcriptRows,
  transcriptText,
  visibleRows,
} from "../../src/overlay/transcript";

const T0 = 1_000_000;
const fin = (text: string, start?: number, speaker?: string): SttToken => ({
  text,
  is_final: true,
  ...(start !== undefined ? { start_ms: start, end_ms: start + 100 } : {}),
  ...(speaker !== undefined ? { speaker } : {}),
});
const part = (text: string, start?: number): SttToken => ({
  text,
  is_final: false,
  ...(start !== undefined ? { start_ms: start, end_ms: start + 100 } : {}),
});
const END: SttToken = { text: "<end>", is_final: true };
const FIN: SttToken = { text: "<fin>", is_final: true };

// A frame: channel, tokens, the page clock at arrival (ms after T0); session 1 unless given.
type Frame = { c: Channel; t: SttToken[]; at?: number; seq?: number; finished?: boolean; error?: number };

function run(frames: Frame[]): TranscriptMergeState {
  let s = newTranscriptMergeState(T0);
  for (const f of frames) {
    const d: TranscriptDelta = { channel: f.c, session_seq: f.seq ?? 1, tokens: f.t };
    if (f.finished) d.finished = true;
    if (f.error !== undefined) d.error_code = f.error;
    s = mergeTranscriptDelta(s, d, T0 + (f.at ?? 0));
  }
  return s;
}

// Listed lines as "label|text|partial" for compact tables.
const shown = (s: TranscriptMergeState) =>
  listTranscriptLines(s).map((l) => `${speakerLabel(s, l)}|${l.text}${l.partial ? "|…" : ""}`);

describe("mergeTranscriptDelta: frames → listed lines", () => {
  const cases: { name: string; frames: Frame[]; lines: string[] }[] = [
    { name: "the first frame only takes the session number", frames: [{ c: "M", t: [] }], lines: [] },
    {
      name: "an <end> frame commits the finals and drops the partial word",
      frames: [
        { c: "M", t: [fin("Привет,", 0), fin(" как дела", 200), part(" у", 400)] },
        { c: "M", t: [END] },
      ],
      lines: ["Я|Привет, как дела"],
    },
    {
      name: "a lone <fin> commits the open text with its provisional words",
      frames: [{ c: "M", t: [fin("Хорошо", 0), part(" идём", 200)] }, { c: "M", t: [FIN] }],
      lines: ["Я|Хорошо идём"],
    },
    {
      name: "<fin> among tokens commits only the final words",
      frames: [{ c: "M", t: [fin("Хорошо", 0), part(" идём", 200), FIN] }],
      lines: ["Я|Хорошо"],
    },
    {
      name: "a reconnection commits session 1 whole; session 2's early times are not repeats",
      frames: [
        { c: "K", t: [fin("Раз", 5000), part(" два", 5200)] },
        { c: "K", seq: 2, t: [fin("Три", 0), END] },
      ],
      lines: ["Собеседник|Раз два", "Собеседник|Три"],
    },
    {
      name: "the last frame of a session and an error frame flush like a reconnection",
      frames: [
        { c: "M", t: [fin("Один", 0), part(" два", 100)] },
        { c: "M", t: [], finished: true },
        { c: "K", t: [part("Три", 0)] },
        { c: "K", t: [], error: 503 },
      ],
      lines: ["Я|Один два", "Собеседник|Три"],
    },
    {
      name: "turn taking: finals on M commit K's confirmed text first",
      frames: [
        { c: "K", t: [fin("Как у вас", 0), part(" с", 300)] },
        { c: "M", t: [fin("Нормально", 0)], at: 500 },
        { c: "M", t: [END], at: 600 },
      ],
      lines: ["Собеседник|Как у вас", "Я|Нормально"],
    },
    {
      name: "turn taking leaves an other channel with only partial words open",
      frames: [
        { c: "K", t: [part("эм", 0)] },
        { c: "M", t: [fin("Да", 0)], at: 100 },
      ],
      lines: ["Собеседник|эм|…", "Я|Да|…"],
    },
    {
      name: "a frame that re-sends finals from a later position keeps the earlier words once",
      frames: [
        { c: "M", t: [fin("Мы", 0), fin(" начнём", 100), fin(" завтра", 200)] },
        { c: "M", t: [fin(" начнём", 100), fin(" в понедельник", 300)] },
        { c: "M", t: [END] },
      ],
      lines: ["Я|Мы начнём в понедельник"],
    },
    {
      name: "finals that start before the committed point are repeats",
      frames: [
        { c: "M", t: [fin("Первое", 0), END] },
        { c: "M", t: [fin("Первое", 0), fin(" второе", 500), END] },
      ],
      lines: ["Я|Первое", "Я|второе"],
    },
    {
      name: "speakers 1, 1, 2 in one frame: a line of 1 and an open line of 2, both numbered",
      frames: [
        { c: "K", t: [fin("Да", 0, "1"), END] },
        { c: "K", t: [fin("Я", 1000, "1"), fin(" думаю", 1100, "1"), fin(" Нет", 1200, "2")] },
      ],
      lines: ["Собеседник 1|Да", "Собеседник 1|Я думаю", "Собеседник 2| Нет|…"],
    },
    {
      name: "speaker split keeps the frame's markers for the last run",
      frames: [{ c: "K", t: [fin("А", 0, "1"), END, fin(" Б", 100, "2"), part(" в", 200)] }],
      lines: ["Собеседник 1|А", "Собеседник 2|Б"],
    },
    {
      name: "speaker id 0 or empty tells no speaker apart",
      frames: [{ c: "K", t: [fin("Алло", 0, "0"), fin(" да", 100, ""), END] }],
      lines: ["Собеседник|Алло да"],
    },
  ];
  it.each(cases)("$name", ({ frames, lines }) => {
    expect(shown(run(frames))).toEqual(lines);
  });

  it("never changes the state it is given", () => {
    const s1 = run([{ c: "M", t: [fin("Один", 0)] }]);
    const snapshot = JSON.stringify(s1);
    mergeTranscriptDelta(s1, { channel: "M", session_seq: 1, tokens: [END] }, T0);
    mergeTranscriptDelta(s1, { channel: "K", session_seq: 1, tokens: [fin("Два", 0), END] }, T0);
    expect(JSON.stringify(s1)).toBe(snapshot);
  });

  it("a speaker split does not re-split on the re-sent finals of the previous frame", () => {
    // The window finals of speaker 1 come again with a new speaker-2 word: one split, not two.
    const s = run([
      { c: "K", t: [fin("Вот", 0, "1")] },
      { c: "K", t: [fin("Вот", 0, "1"), fin(" Так", 100, "2")] },
      { c: "K", t: [END] },
    ]);
    expect(shown(s)).toEqual(["Собеседник 1|Вот", "Собеседник 2|Так"]);
  });
});

describe("echo filter", () => {
  const phrase = "Да, давайте начнём с бюджета";
  const cases: { name: string; frames: Frame[]; lines: string[] }[] = [
    {
      name: "a microphone echo 1.2 s after the far side is hidden",
      frames: [
        { c: "K", t: [fin(phrase, 0), END], at: 10_000 },
        { c: "M", t: [fin(phrase, 0), END], at: 11_200 },
      ],
      lines: [`Собеседник|${phrase}`],
    },
    {
      name: "the same text 4 s later is listed",
      frames: [
        { c: "K", t: [fin(phrase, 0), END], at: 10_000 },
        { c: "M", t: [fin(phrase, 0), END], at: 14_000 },
      ],
      lines: [`Собеседник|${phrase}`, `Я|${phrase}`],
    },
    {
      name: "the later line of a pair is hidden whichever channel it is on",
      frames: [
        { c: "M", t: [fin("Отправлю договор сегодня вечером", 0), END], at: 1000 },
        { c: "K", t: [fin("отправлю договор сегодня вечером!", 0), END], at: 2000 },
      ],
      lines: ["Я|Отправлю договор сегодня вечером"],
    },
    {
      name: "short phrases are never echoes",
      frames: [
        { c: "K", t: [fin("Да, ок", 0), END], at: 1000 },
        { c: "M", t: [fin("Да, ок", 0), END], at: 1500 },
      ],
      lines: ["Собеседник|Да, ок", "Я|Да, ок"],
    },
    {
      name: "lines of the same channel are not echoes of each other",
      frames: [
        { c: "K", t: [fin(phrase, 0), END], at: 1000 },
        { c: "K", t: [fin(phrase, 5000), END], at: 1500 },
      ],
      lines: [`Собеседник|${phrase}`, `Собеседник|${phrase}`],
    },
    {
      name: "a hidden echo is no source for a later line",
      frames: [
        { c: "K", t: [fin(phrase, 0), END], at: 1000 },
        { c: "M", t: [fin(phrase, 0), END], at: 1500 },
        // Within 3.5 s of the hidden M line but 5 s after the K line it echoed.
        { c: "K", t: [fin(phrase, 9000), END], at: 4000 },
      ],
      lines: [`Собеседник|${phrase}`, `Собеседник|${phrase}`],
    },
  ];
  it.each(cases)("$name", ({ frames, lines }) => {
    expect(shown(run(frames))).toEqual(lines);
  });

  it("a line committed out of order gets its verdict, and later verdicts are computed again", () => {
    // M opens first (partial only), K commits, then M commits with the earlier order number: the
    // M line is listed first and the K line becomes its echo.
    const s = run([
      { c: "M", t: [part("Отправлю договор", 0)], at: 1000 },
      { c: "K", t: [fin("Отправлю договор сегодня", 0), END], at: 1500 },
      { c: "M", t: [fin("Отправлю договор сегодня", 0), END], at: 2000 },
    ]);
    expect(shown(s)).toEqual(["Я|Отправлю договор сегодня"]);
    expect(s.M.lines.length + s.K.lines.length).toBe(2);
  });

  it("similarity is over UTF-16 units with the defined ends", () => {
    expect(similarity("", "")).toBe(1);
    expect(similarity("abc", "")).toBe(0);
    expect(similarity("kitten", "sitting")).toBeCloseTo(1 - 3 / 7);
  });
});

describe("labels and transcript text", () => {
  it("numbers far-side speakers only from the second one on, earlier lines included", () => {
    const one = run([{ c: "K", t: [fin("Привет", 0, "7"), END] }, { c: "M", t: [fin("Здравствуйте", 0), END] }]);
    expect(transcriptText(one)).toBe("Собеседник: Привет\nЯ: Здравствуйте");
    const two = mergeTranscriptDelta(one, { channel: "K", session_seq: 1, tokens: [fin("Добрый день", 500, "9"), END] }, T0);
    expect(transcriptText(two)).toBe("Собеседник 1: Привет\nЯ: Здравствуйте\nСобеседник 2: Добрый день");
  });
});

describe("times", () => {
  it.each([
    [0, "00:00"],
    [59, "00:59"],
    [70, "01:10"],
    [3599.9, "59:59"],
    [3725, "1:02:05"],
    [4000, "1:06:40"],
    [-5, "00:00"],
    [NaN, "00:00"],
  ])("%s s shows as %s", (sec, text) => expect(formatClock(sec)).toBe(text));

  it("takes paused and stopped spans out of a line's time", () => {
    let p = pauseEnd(NO_PAUSES, 0); // capture ran from the start
    p = pauseBegin(p, 60_000);
    p = pauseEnd(p, 90_000);
    expect(liveTimeMs(100_000, p)).toBe(70_000);
    expect(liveTimeMs(75_000, p)).toBe(60_000); // inside the pause
    p = pauseBegin(p, 120_000); // still paused
    expect(liveTimeMs(130_000, p)).toBe(90_000);
    expect(liveTimeMs(0, p)).toBe(0);
  });

  it("counts no pause before capture first ran", () => {
    const p = pauseBegin(NO_PAUSES, 5000);
    expect(p.openStart).toBeUndefined();
  });

  it("rows carry the live time of their line", () => {
    const s = run([{ c: "M", t: [fin("Итак", 0), END], at: 100_000 }]);
    const p = pauseEnd(pauseBegin(pauseEnd(NO_PAUSES, 0), 60_000), 90_000);
    expect(transcriptRows(s, p).map((r) => r.time)).toEqual(["01:10"]);
  });

  it("stored entries of a resumed meeting become prior rows", () => {
    const base = 1_700_000_000_000;
    expect(
      priorRows([
        { id: 1, channel: "K", speaker: "2", text: "Начнём", ts_ms: base },
        { id: 2, channel: "M", text: "   ", ts_ms: base + 1000 },
        { id: 3, channel: "M", text: "Да", ts_ms: base + 65_000 },
      ]).map((r) => [r.id, r.who, r.speakerNo, r.time, r.text]),
    ).toEqual([
      ["prior-1", "K", undefined, "00:00", "Начнём"],
      ["prior-3", "M", undefined, "01:05", "Да"],
    ]);
    // Times that are not wall-clock stamps are seconds from the meeting's start.
    expect(priorRows([{ id: 9, channel: "X", text: "a", ts_ms: 90_500 }])[0]).toMatchObject({ who: "K", time: "01:30" });
  });
});

describe("view helpers", () => {
  it("folds all but the last 120 rows", () => {
    const rows = Array.from({ length: 121 }, (_, i) => i);
    expect(visibleRows(rows)).toEqual({ rows: rows.slice(1), folded: true });
    expect(visibleRows(rows.slice(0, 120)).folded).toBe(false);
  });

  it("copies text with bold marks unwrapped", () => {
    expect(copyText("**Итог**: цена ** и **срок**")).toBe("Итог: цена  и срок");
  });
});

describe("listRecentLines", () => {
  // A generated meeting: both channels, turn taking, echoes, speakers, lines left open.
  function meeting(frames: number): TranscriptMergeState[] {
    const words = ["да", "нет", "бюджет", "договор", "сроки", "цена", "замер", "окно"];
    let s = newTranscriptMergeState(T0);
    const states: TranscriptMergeState[] = [];
    let ms = 0;
    for (let i = 0; i < frames; i++) {
      const c: Channel = i % 7 < 4 ? "K" : "M";
      const w = (k: number) => " " + words[(i * 3 + k) % words.length];
      const t: SttToken[] =
        i % 5 === 4 ? [END] : [fin(w(0) + w(1), (ms += 300), String(1 + (i % 3 === 0 ? 1 : 0))), part(w(2), ms + 200)];
      s = mergeTranscriptDelta(s, { channel: c, session_seq: 1 + Math.floor(i / 400), tokens: t }, T0 + i * 700);
      states.push(s);
    }
    return states;
  }
  it("matches the tail of the full listing", () => {
    for (const [i, s] of meeting(600).entries()) {
      if (i % 13 !== 0) continue;
      const all = listTranscriptLines(s);
      for (const limit of [1, 5, 120]) {
        const recent = listRecentLines(s, limit);
        expect(recent.total).toBe(all.length);
        expect(recent.lines.map((l) => l.id)).toEqual(all.slice(-limit).map((l) => l.id));
      }
    }
  });
});

import { describe, expect, it } from "vitest";
import {
  chatBase,
  chatCopyText,
  emailNeedsNewKey,
  regenerateInstruction,
  speakerLabel,
  speakerNumbers,
  summaryCopyText,
  toggleChip,
  transcriptCopyText,
  turnTime,
  type CardEntry,
} from "../../../src/home/meetings/cardText";
import { demoScale } from "../../../src/home/signInDemoData";

describe("speaker labels", () => {
  const e = (channel: string, speaker: string | null): CardEntry => ({ channel, speaker, text: "x" });
  it("numbers far-side speakers by first appearance when there are two or more", () => {
    const entries = [e("K", "7"), e("M", null), e("K", "3"), e("K", "7"), e("K", "0")];
    const n = speakerNumbers(entries);
    expect(entries.map((x) => speakerLabel(x, n))).toEqual(["Собеседник 1", "Я", "Собеседник 2", "Собеседник 1", "Собеседник"]);
  });
  it("a single far-side speaker is just 'Собеседник'", () => {
    const entries = [e("K", "1"), e("K", "1"), e("K", "")];
    const n = speakerNumbers(entries);
    expect(entries.map((x) => speakerLabel(x, n))).toEqual(["Собеседник", "Собеседник", "Собеседник"]);
  });
});

describe("copied texts", () => {
  it("fixed summary", () => {
    expect(
      summaryCopyText({
        kind: "fixed",
        overview: "  Итог.  ",
        highlights: ["Главное 1"],
        discussed: [],
        decisions: ["Решили"],
        open_questions: ["Когда?"],
        tasks: [
          { text: "Прислать", done: true, assignee: "Анна" },
          { text: "Позвонить", done: false, assignee: "" },
        ],
      }),
    ).toBe(
      "Итог.\n\nГлавное\n— Главное 1\n\nРешения\n— Решили\n\nЗадачи\n[x] Прислать — Анна\n[ ] Позвонить\n\nОткрытые вопросы\n— Когда?",
    );
  });
  it("sections summary skips empty sections", () => {
    expect(summaryCopyText({ kind: "sections", sections: [{ title: "Пусто", items: [] }, { title: "Итоги", items: ["а", "б"] }] })).toBe("Итоги\n— а\n— б");
  });
  it("transcript with times from the first entry", () => {
    expect(
      transcriptCopyText([
        { channel: "M", text: "Привет", ts_ms: 1000 },
        { channel: "K", speaker: "1", text: "Здравствуйте", ts_ms: 66_000 },
      ]),
    ).toBe("Я · 00:00\nПривет\n\nСобеседник · 01:05\nЗдравствуйте");
  });
  it("chat with kinds and questions", () => {
    expect(
      chatCopyText([
        { id: "1", button: "help", question: null, response: "Ответ", ts_ms: 0 },
        { id: "2", button: "freeform", question: "Что?", response: "Вот", ts_ms: 0 },
        { id: "3", button: "odd", question: null, response: "Иное", ts_ms: 0 },
      ]),
    ).toBe("Помощь\nОтвет\n\nВопрос (вопрос): Что?\nВот\n\nАссистент\nИное");
  });
});

describe("turn times", () => {
  it.each([
    [1_749_538_815_000, 1_749_538_800_000, "00:15"],
    [5_000, 0, "00:05"],
    [90_000_000, 0, ""],
    [NaN, 0, ""],
  ])("%s since %s", (ts, base, expected) => expect(turnTime(ts, base)).toBe(expected));
  it.each([
    [1_749_538_800_000, "2025-01-01T00:00:00Z", 1_749_538_800_000],
    [5000, "2025-01-01T00:00:00Z", Date.parse("2025-01-01T00:00:00Z")],
    [undefined, "not a date", 0],
  ])("base of %s / %s", (first, started, expected) => expect(chatBase(first, started)).toBe(expected));
});

describe("regenerate instruction", () => {
  it("one chip per row except 'Фокус', phrases in table order after the text", () => {
    let on = new Set<string>();
    for (const id of ["shorter", "longer", "quotes", "tasks", "formal"]) on = toggleChip(on, id);
    expect([...on].sort()).toEqual(["formal", "longer", "quotes", "tasks"]);
    on = toggleChip(on, "quotes");
    expect(regenerateInstruction("  одним абзацем ", on)).toBe(
      "одним абзацем. разверни подробнее, каждый существенный момент отдельным пунктом. сделай тон более формальным, деловым. оставь только задачи и договорённости",
    );
    expect(regenerateInstruction("   ", new Set())).toBe("");
  });
});

describe("e-mail key rule", () => {
  it.each([
    ['HTTP 502: {"detail":"bad gateway"}', true],
    ["Email_Delivery_Failed", true],
    ["HTTP 500: boom", false],
    ["network: timeout", false],
  ])("%s → new key %s", (t, expected) => expect(emailNeedsNewKey(t)).toBe(expected));
});

describe("demo scale", () => {
  it.each([
    [2000, 2000, 460, 600, 0.85],
    [400, 500, 460, 600, 0.807],
    [100, 100, 460, 600, 0.35],
    [0, 500, 460, 600, 0.85],
    [800, NaN, 460, 600, 0.85],
  ])("%s×%s for %s×%s → %s", (W, H, w, h, expected) => expect(demoScale(W, H, w, h)).toBe(expected));
});

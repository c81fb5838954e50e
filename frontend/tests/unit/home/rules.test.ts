import { describe, expect, it, vi } from "vitest";
import { isNotFound, isTooShortForSummary, isTransientSummaryFailure, summaryFailureToast } from "../../../src/home/meetings/summary";
import { meetingRoute, pathSegment } from "../../../src/home/links";
import { siteAvatarUrl } from "../../../src/home/settings/env";
import { SITE_ORIGIN } from "../../../src/home/settings/util";
import { appendRecognized, conversationText, dictationReducer, idleState } from "../../../src/home/dictation";
import { startMeetingFlow, NOT_READY, type StartDeps } from "../../../src/home/startFlow";
import { meetingAlreadyActiveId } from "../../../src/shared/meetings";

const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join(" ");

describe("summary rules", () => {
  it.each([
    [[], 0, true],
    [[{ text: words(39) }], 39, true],
    [[{ text: words(20) }, { text: "  " + words(20) + "\n" }], 40, false],
    [[{ text: " a \t b\n\nc " }], 3, true],
  ])("too short for a summary %#", (entries, _n, short) => {
    expect(isTooShortForSummary(entries)).toBe(short);
  });

  it.each([
    ["HTTP 503: Service Unavailable", 0, true],
    ['HTTP 502: {"detail":"x"}', 0, true],
    ["HTTP 503: Service Unavailable", 1, false],
    ["HTTP 5030: odd", 0, false],
    ["network: connection refused", 0, true],
    ["request Timed Out", 0, true],
    ["Бэкенд временно недоступен", 0, true],
    ["не удалось подключиться к бэкенду: x", 0, true],
    ["HTTP 429: limit", 0, false],
    ["HTTP 422: bad", 0, false],
  ])("transient %s (attempt %i) → %s", (raw, attempt, expected) => expect(isTransientSummaryFailure(raw, attempt)).toBe(expected));

  it.each([
    ["HTTP 429: Too Many", "Лимит обновлений сводки — 3 в день"],
    ["Лимит обновлений итога на сегодня исчерпан.", "Лимит обновлений сводки — 3 в день"],
    ["HTTP 500: x", "Не удалось обновить сводку"],
  ])("toast for %s", (t, expected) => expect(summaryFailureToast(t)).toBe(expected));

  it.each([
    ["HTTP 404: Not Found", true],
    ["Meeting not found", true],
    ["Встреча не найдена", true],
    ["HTTP 4040: x", false],
    ["id 1404", false],
    ["HTTP 500", false],
  ])("not found %s", (t, expected) => expect(isNotFound(t)).toBe(expected));
});

describe("avatar addresses", () => {
  const site = new URL(SITE_ORIGIN);
  it.each([
    ["/media/a.png", `${site.origin}/media/a.png`],
    [`${site.origin}/media/a.png`, `${site.origin}/media/a.png`],
    [`http://${site.host}/media/a.png`, null],
    ["https://evil.example/a.png", null],
    ["//evil.example/a.png", null],
    [`https://${site.host}.evil.example/a.png`, null],
    [`https://user:pw@${site.host}/a.png`, null],
    ["javascript:alert(1)", null],
    ["data:image/png;base64,AAAA", null],
    ["", null],
    [undefined, null],
  ])("avatar %s → %s", (value, expected) => expect(siteAvatarUrl({ avatar_url: value })).toBe(expected));
});

describe("ids in paths", () => {
  it.each([
    ["abc-123", "abc-123"],
    ["a/b", "a%2Fb"],
    ["a?b#c", "a%3Fb%23c"],
    ["..%2f", "..%252f"],
    ["пр обел", "%D0%BF%D1%80%20%D0%BE%D0%B1%D0%B5%D0%BB"],
  ])("segment %s", (id, expected) => expect(pathSegment(id)).toBe(expected));

  it.each([[""], ["."], [".."]])("refuses the id %j", (id) => expect(() => pathSegment(id)).toThrow());
  it("builds a card route", () => expect(meetingRoute("x/y")).toBe("/meetings/x%2Fy"));
});

describe("dictation", () => {
  it.each([
    ["раз два", "  три \n  четыре  ", "раз два три четыре"],
    ["раз два   ", "три", "раз два три"],
    ["", "  три  ", "три"],
    ["   ", "три", "три"],
    ["раз", "   ", "раз"],
    ["", "", ""],
  ])("append %j + %j", (snap, rec, expected) => expect(appendRecognized(snap, rec)).toBe(expected));

  it("runs a dictation through its phases", () => {
    let s = idleState("вопрос");
    s = dictationReducer(s, { type: "started" });
    expect(s.phase).toBe("listening");
    s = dictationReducer(s, { type: "preview", text: "про бюджет" });
    s = dictationReducer(s, { type: "stop-requested" });
    expect(s).toMatchObject({ phase: "stopping", preview: "про бюджет", snapshot: "вопрос" });
    expect(dictationReducer(s, { type: "completed", recognized: "про бюджет" })).toEqual(idleState("вопрос про бюджет"));
    expect(dictationReducer(s, { type: "failed", error: "нет" })).toEqual({ phase: "error", snapshot: "вопрос", preview: "", error: "нет" });
    expect(dictationReducer(s, { type: "cancelled" })).toEqual(idleState("вопрос"));
  });

  it("copies the conversation without pending answers", () => {
    expect(
      conversationText([
        { role: "user", text: "Что решили?" },
        { role: "assistant", text: "Перенести срок." },
        { role: "user", text: "Кто?" },
        { role: "assistant", text: "", loading: true },
      ]),
    ).toBe("Вопрос: Что решили?\n\nОтвет: Перенести срок.\n\nВопрос: Кто?");
  });
});

describe("start flow", () => {
  const uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const ready = { microphone: "authorized", system_audio: "authorized", screen_recording: true, ready: true };
  function deps(over: Partial<StartDeps> = {}) {
    const calls: string[] = [];
    const d: StartDeps = {
      prepareForMeeting: async () => (calls.push("prepare"), ready),
      createMeeting: async () => (calls.push("create"), { id: "new" }),
      finishMeeting: async (id) => void calls.push(`finish ${id}`),
      deleteMeeting: async (id) => void calls.push(`delete ${id}`),
      openOverlay: async (id) => void calls.push(`open ${id}`),
      alreadyActiveId: meetingAlreadyActiveId,
      ...over,
    };
    return { d, calls };
  }
  const refusal = (id: string, code = "meeting_already_active") => `HTTP 409: ${JSON.stringify({ detail: { code, meeting_id: id } })}`;

  it("creates and opens", async () => {
    const { d, calls } = deps();
    expect(await startMeetingFlow(d)).toEqual({ kind: "started", id: "new" });
    expect(calls).toEqual(["prepare", "create", "open new"]);
  });

  it("not ready: nothing is created", async () => {
    const { d, calls } = deps({ prepareForMeeting: async () => ({ ...ready, system_audio: "unavailable", ready: false }) });
    expect(await startMeetingFlow(d)).toEqual({ kind: "failed", error: NOT_READY });
    expect(calls).toEqual([]);
  });

  it("an active meeting with a UUID is offered for replacement; replacing finishes it without a duration", async () => {
    const { d } = deps({ createMeeting: async () => Promise.reject(refusal(uuid)) });
    expect(await startMeetingFlow(d)).toEqual({ kind: "replace", activeId: uuid });
    const second = deps();
    const finish = vi.fn(async () => {});
    expect(await startMeetingFlow({ ...second.d, finishMeeting: finish }, uuid)).toEqual({ kind: "started", id: "new" });
    expect(finish).toHaveBeenCalledWith(uuid);
  });

  it.each([
    ["not a UUID", refusal("mtg-1")],
    ["another code", refusal("0f8fad5b-d9cb-469f-a165-70867728950e", "other")],
  ])("a 409 with %s is a start error", async (_n, text) => {
    const { d } = deps({ createMeeting: async () => Promise.reject(text) });
    expect((await startMeetingFlow(d)).kind).toBe("failed");
  });

  it("a refusal while replacing is a plain error, never a second dialog", async () => {
    const { d } = deps({ createMeeting: async () => Promise.reject(refusal(uuid)) });
    expect(await startMeetingFlow(d, uuid)).toMatchObject({ kind: "failed" });
  });

  it("the shell refusing the overlay deletes the created meeting", async () => {
    const { d, calls } = deps({ openOverlay: async () => Promise.reject("Сначала завершите текущую встречу") });
    expect(await startMeetingFlow(d)).toEqual({ kind: "failed", error: "Сначала завершите текущую встречу" });
    expect(calls).toEqual(["prepare", "create", "delete new"]);
  });

});

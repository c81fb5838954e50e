import { describe, expect, it, vi } from "vitest";
import { formatKb, tooLargeText, uploadSequentially, uploadSummary, usageShare } from "../../src/home/kb/kb";
import { restoreAt, sectionsToSend, toProfile } from "../../src/home/profiles/model";
import { meterBars } from "../../src/home/settings/GeneralSection";
import { requestFromEventPayload, requestOpenSettings, takeOpenSettingsRequest } from "../../src/home/settings/openSettings";
import { emailProblem, profilePatch } from "../../src/home/settings/ProfileSettingsSection";
import { detectOsName, formatLastAccess, sessionTitle } from "../../src/home/settings/SecuritySection";
import { caretAfterDigits, detectMac, errorText, formatRuPhone, initials, isSettingsShortcut, PendingEdits, withoutSecret } from "../../src/home/settings/util";

const NB = "\u00a0";

describe("knowledge-base sizes and summaries", () => {
  it.each([
    [0, `0${NB}КБ`],
    [-5, `0${NB}КБ`],
    [500, `<${NB}1${NB}КБ`],
    [1.5 * 1024, `2${NB}КБ`],
    [1.5 * 1024 * 1024, `1,5${NB}МБ`],
    [20 * 1024 * 1024, `20,0${NB}МБ`],
  ])("formatKb(%s) = %s", (bytes, text) => expect(formatKb(bytes)).toBe(text));

  it("names the oversized file with the limit", () => {
    expect(tooLargeText("скан.pdf")).toBe(`Файл «скан.pdf» больше 20,0${NB}МБ — уменьшите или разделите.`);
  });

  it("uploads one after another, keeps going after a failure and prefixes names only when missing", async () => {
    const seen: string[] = [];
    const progress = vi.fn();
    const files = ["a.txt", "b.txt", "c.txt"].map((name) => ({ name }));
    const result = await uploadSequentially(
      files,
      async (f) => {
        seen.push(f.name);
        if (f.name === "a.txt") throw "Файл a.txt пустой";
        if (f.name === "b.txt") throw new Error("нет связи");
      },
      progress,
    );
    expect(seen).toEqual(["a.txt", "b.txt", "c.txt"]);
    expect(progress.mock.calls).toEqual([
      [1, 3, "a.txt"],
      [2, 3, "b.txt"],
      [3, 3, "c.txt"],
    ]);
    expect(result).toEqual({ ok: 1, failures: ["Файл a.txt пустой", "b.txt: нет связи"] });
  });

  it.each([
    [1, { ok: 0, failures: ["x.txt: сбой"] }, "x.txt: сбой"],
    [5, { ok: 3, failures: ["a", "b"] }, "Загружено 3 из 5. Не получилось: a; b"],
    [5, { ok: 0, failures: ["a", "b", "c", "d", "e"] }, "Загружено 0 из 5. Не получилось: a; b; c и ещё 2 файл(ов)"],
    [2, { ok: 2, failures: [] }, null],
  ])("uploadSummary(%s, %j)", (count, result, text) => expect(uploadSummary(count, result)).toBe(text));

  it.each([
    [0, 0, 0],
    [1, 100 * 1024 * 1024, 2],
    [96, 100, 96],
    [150, 100, 100],
  ])("usage %s of %s fills %s %%", (used, max, share) => expect(usageShare(used, max)).toBe(share));
});

describe("profile records", () => {
  it("reads a stored template that arrives as JSON text, and null as none", () => {
    expect(toProfile({ id: "1", name: "a", notes_template: '[{"title":"T","hint":"H"}]' }).notes_template).toEqual([{ title: "T", hint: "H" }]);
    expect(toProfile({ id: "1", notes_template: null }).notes_template).toBeNull();
    expect(toProfile({ id: "1", notes_template: "not json" }).notes_template).toBeNull();
  });

  it("sends sections with a title only, trimmed, hints as typed", () => {
    expect(
      sectionsToSend([
        { title: "  Итоги ", hint: " что решили " },
        { title: "   ", hint: "пропадёт" },
      ]),
    ).toEqual([{ title: "Итоги", hint: " что решили " }]);
  });

  it("puts an item back in place, at the end without a place, never twice", () => {
    const same = (x: string) => (s: string) => s === x;
    expect(restoreAt(["a", "c"], "b", 1, same("b"))).toEqual(["a", "b", "c"]);
    expect(restoreAt(["a", "c"], "b", null, same("b"))).toEqual(["a", "c", "b"]);
    expect(restoreAt(["a", "b"], "b", 0, same("b"))).toEqual(["a", "b"]);
  });
});

describe("settings edits in flight", () => {
  type Rec = { agc: boolean; mic: string | null; shots: boolean };
  const stored: Rec = { agc: false, mic: null, shots: false };
  // Each step: begin an edit (its fields), or settle edit n (1-based) with the record the
  // application answers (success) or with none (failure); then what the section shows.
  type Step = ["edit", Partial<Rec>, Rec] | ["ok", number, Rec, Rec] | ["fail", number, Rec];
  it.each<[string, Step[]]>([
    [
      "a failed edit does not undo a later edit of another field",
      [
        ["edit", { agc: true }, { ...stored, agc: true }],
        ["edit", { shots: true }, { ...stored, agc: true, shots: true }],
        ["fail", 1, { ...stored, shots: true }],
        ["ok", 2, { ...stored, shots: true }, { ...stored, shots: true }],
      ],
    ],
    [
      "an edit that fails after the later one was written falls back to what was written",
      [
        ["edit", { agc: true }, { ...stored, agc: true }],
        ["edit", { shots: true }, { ...stored, agc: true, shots: true }],
        ["ok", 2, { ...stored, shots: true }, { ...stored, agc: true, shots: true }],
        ["fail", 1, { ...stored, shots: true }],
      ],
    ],
    [
      "the same field edited twice: the first failing keeps the second value",
      [
        ["edit", { mic: "USB" }, { ...stored, mic: "USB" }],
        ["edit", { mic: "Гарнитура" }, { ...stored, mic: "Гарнитура" }],
        ["fail", 1, { ...stored, mic: "Гарнитура" }],
        ["fail", 2, stored],
      ],
    ],
    [
      "an answer written before the later edit keeps the later edit on screen",
      [
        ["edit", { agc: true }, { ...stored, agc: true }],
        ["edit", { mic: "USB" }, { ...stored, agc: true, mic: "USB" }],
        ["ok", 1, { ...stored, agc: true }, { ...stored, agc: true, mic: "USB" }],
      ],
    ],
  ])("%s", (_name, steps) => {
    const edits = new PendingEdits<Rec>(stored);
    const ids: number[] = [];
    for (const step of steps) {
      if (step[0] === "edit") ids.push(edits.begin(step[1]));
      else if (step[0] === "ok") edits.succeeded(ids[step[1] - 1], step[2]);
      else edits.failed(ids[step[1] - 1]);
      expect(edits.shown()).toEqual(step.at(-1));
    }
  });

  it("a record from the other window replaces the confirmed one under the edits in flight", () => {
    const edits = new PendingEdits<Rec>(stored);
    const id = edits.begin({ agc: true });
    edits.confirm({ ...stored, mic: "Гарнитура" });
    expect(edits.shown()).toEqual({ agc: true, mic: "Гарнитура", shots: false });
    edits.failed(id);
    expect(edits.shown()).toEqual({ ...stored, mic: "Гарнитура" });
  });
});

describe("level meter", () => {
  it("lights nothing at 0.02 and everything at full level", () => {
    expect(meterBars(0.02).every((b) => !b.lit && b.height === 6)).toBe(true);
    expect(meterBars(null).every((b) => !b.lit && b.height === 6)).toBe(true);
    const full = meterBars(1);
    expect(full.every((b) => b.lit)).toBe(true);
    expect(full.map((b) => b.height)).toEqual([24, 21, 17, 21, 24, 26, 26, 24, 21, 17, 21, 24, 26, 26]);
  });
});

describe("text helpers", () => {
  it.each([
    ["8 916 123 45 67", "+7 (916) 123-45-67"],
    ["916 123 45 67", "+7 (916) 123-45-67"],
    ["8", "+7"],
    ["+7 9", "+7 (9"],
    ["891612345678", "+7 (916) 123-45-67"],
    ["abc", ""],
  ])("formatRuPhone(%j) = %j", (input, out) => expect(formatRuPhone(input)).toBe(out));

  it("puts the caret right after the same number of digits", () => {
    expect(caretAfterDigits("+7 (916) 123-45-67", 4)).toBe(7);
    expect(caretAfterDigits("+7 (916) 123-45-67", 5)).toBe(10);
    expect(caretAfterDigits("+7 (9", 9)).toBe(5);
  });

  it.each([
    ["Анна Петрова", "АП"],
    ["a b c", "AB"],
    ["a  b", "AB"],
    ["", "?"],
    [null, "?"],
  ])("initials(%j) = %j", (name, out) => expect(initials(name)).toBe(out));

  it.each([
    [new Error("boom"), "boom"],
    ['HTTP 422: {"detail":{"message":"Имя слишком длинное"}}', "Имя слишком длинное"],
    ['HTTP 400: {"detail":"неверный пароль"}', "неверный пароль"],
    ['HTTP 500: {"message":"сбой"}', "сбой"],
    ["HTTP 500: {broken", "HTTP 500: {broken"],
    [{ message: "объект" }, "объект"],
    [undefined, "Произошла ошибка"],
  ])("errorText(%j) = %j", (e, out) => expect(errorText(e)).toBe(out));

  it("masks a typed password in a failure text", () => {
    expect(withoutSecret("bad password hunter2 for hunter2", "hunter2")).toBe("bad password ••• for •••");
    expect(withoutSecret("no secret", "")).toBe("no secret");
  });
});

describe("settings shortcut and requests", () => {
  const key = (k: string, ctrlKey: boolean, metaKey: boolean) => ({ key: k, ctrlKey, metaKey });
  it.each([
    [key(",", true, false), false, true],
    [key(",", false, true), false, false],
    [key(",", false, true), true, true],
    [key(",", true, false), true, false],
    [key(",", true, true), false, false],
    [key(".", true, false), false, false],
  ])("isSettingsShortcut(%j, mac=%s) = %s", (e, mac, out) => expect(isSettingsShortcut(e, mac)).toBe(out));

  it.each([
    [{ platform: "Linux x86_64" }, false],
    [{ platform: "MacIntel" }, true],
    [{ userAgentData: { platform: "macOS" } }, true],
    [{ userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)" }, true],
    [{ userAgent: "Mozilla/5.0 (X11; Linux x86_64)" }, false],
  ])("detectMac(%j) = %s", (nav, out) => expect(detectMac(nav)).toBe(out));

  it("keeps the last request until a menu takes it; an event detail wins", () => {
    const dispatched: unknown[] = [];
    vi.stubGlobal("window", { dispatchEvent: (e: CustomEvent) => dispatched.push(e.detail) });
    vi.stubGlobal("CustomEvent", class {
      constructor(public type: string, public init: { detail: unknown }) {}
      get detail() {
        return this.init.detail;
      }
    });
    requestOpenSettings({ returnToMeeting: true });
    requestOpenSettings();
    expect(dispatched).toEqual([{ returnToMeeting: true }, { returnToMeeting: false }]);
    expect(takeOpenSettingsRequest()).toEqual({ returnToMeeting: false });
    expect(takeOpenSettingsRequest()).toBeNull();
    requestOpenSettings({ returnToMeeting: false });
    expect(takeOpenSettingsRequest({ returnToMeeting: true })).toEqual({ returnToMeeting: true });
    expect(takeOpenSettingsRequest()).toBeNull();
    vi.unstubAllGlobals();
  });

  it.each([
    [{ returnToMeeting: true }, true],
    [{ returnToMeeting: "true" }, false],
    [null, false],
    [undefined, false],
  ])("the back end's payload %j returns to the meeting: %s", (p, out) => expect(requestFromEventPayload(p).returnToMeeting).toBe(out));
});

describe("account", () => {
  const record = { name: "Анна", email: "a@b.ru", phone: "", timezone: null, has_password: true };
  const form = { name: "Анна", phone: "", email: "a@b.ru", timezone: "Europe/Moscow", password: "" };

  it("patches only what changed; the password goes only with a new address", () => {
    expect(profilePatch(record, form)).toEqual({});
    expect(profilePatch(record, { ...form, name: " Анна ", timezone: "Asia/Omsk" })).toEqual({ timezone: "Asia/Omsk" });
    expect(profilePatch(record, { ...form, email: " new@b.ru ", password: "pw" })).toEqual({ email: "new@b.ru", current_password: "pw" });
    expect(profilePatch({ ...record, has_password: false }, { ...form, email: "new@b.ru", password: "pw" })).toEqual({ email: "new@b.ru" });
  });

  it.each([
    ["", "Укажите email."],
    ["anna@example", "Проверьте адрес почты."],
    ["an na@example.ru", "Проверьте адрес почты."],
    ["a@@b.ru", "Проверьте адрес почты."],
    ["anna@example.ru", null],
  ])("emailProblem(%j) = %j", (email, out) => expect(emailProblem(email)).toBe(out));

  it.each([
    [{ platform: "Win32" }, "Windows"],
    [{ platform: "MacIntel" }, "macOS"],
    [{ platform: "Linux x86_64" }, "Linux"],
    [{ platform: "", userAgent: "Mozilla/5.0 (X11; Linux x86_64)" }, "Linux"],
    [{ platform: "" }, "Этот компьютер"],
  ])("detectOsName(%j) = %s", (nav, out) => expect(detectOsName(nav)).toBe(out));

  it("titles sessions by their clients", () => {
    const s = (current: boolean, clients: string[]) => ({ id: "x", current, clients, ip: "", last_access_ms: null });
    expect(sessionTitle(s(true, ["kesta-flow"]), "Linux")).toBe("Linux");
    expect(sessionTitle(s(false, ["tulor-assistant-desktop"]), "Linux")).toBe("Тулор Ассистент");
    expect(sessionTitle(s(false, ["kesta-flow"]), "Linux")).toBe("Сайт tulorvane.ru");
    expect(sessionTitle(s(false, ["other"]), "Linux")).toBe("Устройство");
  });

  it("writes a session's last access in the user's zone, across midnight too", () => {
    // 21:30 UTC on the 5th of March: still the 5th in Kaliningrad, already the 6th in Vladivostok.
    const ms = Date.UTC(2025, 2, 5, 21, 30);
    expect(formatLastAccess(ms, "Europe/Kaliningrad")).toMatch(/^5 марта.*23:30$/);
    expect(formatLastAccess(ms, "Asia/Vladivostok")).toMatch(/^6 марта.*07:30$/);
    expect(formatLastAccess(null, "Europe/Moscow")).toBe("");
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BridgeHost } from "../../src/shared/bridge";
import type * as Api from "../../src/shared/backendApi";
import {
  isSectionsSummary,
  meetingAlreadyActiveId,
  parseSummary,
  summaryWordCount,
  toMeetingListItem,
} from "../../src/shared/meetings";

type Msg = { cmd: string; args: Record<string, unknown>; channel?: number };

// The page's own window with a scripted shell: backendApi reaches it through the page bridge.
let posted: Msg[];
let answer: (m: Msg) => Promise<unknown>;
let host: BridgeHost;
let api: typeof Api;

beforeEach(async () => {
  posted = [];
  answer = async () => null;
  host = {
    webkit: {
      messageHandlers: {
        invoke: {
          postMessage: (text: string) => {
            const m = JSON.parse(text) as Msg;
            posted.push(m);
            return answer(m);
          },
        },
      },
    },
  };
  vi.stubGlobal("window", host);
  vi.resetModules();
  api = await import("../../src/shared/backendApi");
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const last = () => posted[posted.length - 1];
const meetingsCall = (method: string, path: string, body: unknown = null) => ({
  cmd: "meetings_api_request",
  args: { method, path, body },
});

describe("command arguments", () => {
  it.each<[string, (a: typeof Api.backendApi) => Promise<unknown>, Msg]>([
    ["start capture with empty names", (a) => a.startCapture({ micName: "", capSeconds: 600 }), { cmd: "start_capture", args: { micName: null, loopbackName: null, capSeconds: 600 } }],
    ["start capture with names", (a) => a.startCapture({ micName: "USB", loopbackName: "Системный звук" }), { cmd: "start_capture", args: { micName: "USB", loopbackName: "Системный звук", capSeconds: null } }],
    ["finish rounds the duration", (a) => a.finishCurrentMeeting(12.6), { cmd: "finish_current_meeting", args: { durationSec: 13 } }],
    ["finish never sends a negative duration", (a) => a.finishCurrentMeeting(-3), { cmd: "finish_current_meeting", args: { durationSec: 0 } }],
    ["finish without a duration", (a) => a.finishCurrentMeeting(), { cmd: "finish_current_meeting", args: { durationSec: null } }],
    ["sound check with an empty device", (a) => a.startAudioLevelTest("mic", ""), { cmd: "start_audio_level_test", args: { kind: "mic", device: null } }],
    ["test chime", (a) => a.playTestChime("Динамики"), { cmd: "play_test_chime", args: { device: "Динамики" } }],
    ["open overlay for a resumed meeting", (a) => a.openOverlay("m1", { elapsedSec: 4000, capSeconds: 6800 }), { cmd: "open_overlay", args: { meetingId: "m1", resume: { elapsedSec: 4000, capSeconds: 6800 } } }],
    ["knowledge-base upload", (a) => a.kbUpload("a.pdf", "QQ==", "p1"), { cmd: "kb_upload", args: { name: "a.pdf", dataBase64: "QQ==", profileId: "p1" } }],
    ["account request without a body", (a) => a.kestaApiRequest("GET", "/api/v1/users/me"), { cmd: "kesta_api_request", args: { method: "GET", path: "/api/v1/users/me", body: null } }],
    ["list meetings with defaults", (a) => a.listMeetings(), meetingsCall("GET", "/api/meetings?limit=50&offset=0")],
    ["search encodes the query", (a) => a.searchMeetings("план & бюджет?"), meetingsCall("GET", "/api/meetings/search?q=%D0%BF%D0%BB%D0%B0%D0%BD%20%26%20%D0%B1%D1%8E%D0%B4%D0%B6%D0%B5%D1%82%3F")],
    ["an id cannot change the path", (a) => a.getMeeting("../profiles/x?y"), meetingsCall("GET", "/api/meetings/..%2Fprofiles%2Fx%3Fy")],
    ["finish a meeting on the server", (a) => a.finishMeeting("m1", 61), meetingsCall("PATCH", "/api/meetings/m1/finish", { duration_sec: 61 })],
    ["regenerate with defaults", (a) => a.regenerateSummary("m1"), meetingsCall("POST", "/api/meetings/m1/regenerate-summary", { initial: false, instruction: "", profile_id: null })],
    ["home window resizable", (a) => a.setHomeResizable(true), { cmd: "home_set_resizable", args: { resizable: true } }],
    ["launch at login on", (a) => a.setAutostart(true), { cmd: "plugin:autostart|enable", args: {} }],
    ["launch at login off", (a) => a.setAutostart(false), { cmd: "plugin:autostart|disable", args: {} }],
    ["make a profile active", (a) => a.setActiveProfile("p 1"), meetingsCall("POST", "/api/profiles/p%201/set-active")],
  ])("%s", async (_name, call, expected) => {
    await call(api.backendApi);
    expect(last()).toEqual(expected);
  });
});

describe("results and failures", () => {
  it("passes a command failure on unchanged", async () => {
    answer = () => Promise.reject("Захват не запущен");
    await expect(api.backendApi.pauseCapture()).rejects.toBe("Захват не запущен");
  });

  it.each<[string, (a: typeof Api.backendApi) => Promise<unknown>, unknown]>([
    ["pending start", (a) => a.takePendingAutostart(), null],
    ["current meeting", (a) => a.currentMeetingId(), null],
    ["application version", (a) => a.getAppVersion(), "?"],
    ["sound-check stop", (a) => a.stopAudioLevelTest(), undefined],
    ["show home", (a) => a.showHomeWindow(), undefined],
    ["open app", (a) => a.openApp(), undefined],
    ["close overlay", (a) => a.closeOverlayWindow(), undefined],
  ])("%s: a failure gives a fixed result", async (_n, call, result) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    answer = () => Promise.reject("boom");
    await expect(call(api.backendApi)).resolves.toEqual(result);
  });

  it("a failed mute is logged and passed on", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    answer = () => Promise.reject("нет");
    await expect(api.backendApi.setMicMuted(true)).rejects.toBe("нет");
    expect(err).toHaveBeenCalledWith("setMicMuted invoke failed:", "нет");
  });

  it("stored transcripts lose markers and empty entries", async () => {
    answer = async () => [{ text: "<end>" }, { text: "\u00a0Да<fin>" }, { text: "  раз <end> два " }];
    await expect(api.backendApi.getTranscript("m1")).resolves.toEqual([{ text: "Да" }, { text: "раз  два" }]);
  });

  it("knowledge-base list without docs is empty", async () => {
    answer = async () => ({});
    await expect(api.backendApi.kbList("p1")).resolves.toEqual([]);
  });

  it.each<[string, unknown, unknown]>([
    ["an object keeps its parts, overview as text", { highlights: ["a"], overview: 5 }, { highlights: ["a"], overview: "" }],
    ["the sections form as it is", { sections: [] }, { sections: [] }],
    ["JSON text of the sections form", JSON.stringify({ sections: [{ title: "Итоги", items: ["x"] }] }), { sections: [{ title: "Итоги", items: ["x"] }] }],
    ["JSON text of the highlights form", JSON.stringify({ overview: "Кратко", highlights: ["a"] }), { overview: "Кратко", highlights: ["a"] }],
    ["text that is not JSON is the overview", "Обсудили сроки.", { overview: "Обсудили сроки." }],
    ["JSON text that is not an object is the overview", "42", { overview: "42" }],
    ["nothing", null, { overview: "" }],
  ])("regenerated summaries are normalised: %s", async (_n, summary, expected) => {
    answer = async () => ({ summary });
    await expect(api.backendApi.regenerateSummary("m1")).resolves.toEqual({ summary: expected });
  });
});

describe("launch at login", () => {
  it("reads an unanswered state as off", async () => {
    answer = async () => null;
    await expect(api.backendApi.getAutostart()).resolves.toBe(false);
    expect(last().cmd).toBe("plugin:autostart|is_enabled");
    answer = async () => true;
    await expect(api.backendApi.getAutostart()).resolves.toBe(true);
  });
});

describe("quick settings", () => {
  it("reads records completed with the defaults; null stays null", async () => {
    answer = async () => ({ smart: true, mic_name: "USB" });
    await expect(api.backendApi.getQuickSettings()).resolves.toEqual({ ...api.QUICK_SETTINGS_DEFAULTS, smart: true, mic_name: "USB" });
    answer = async () => null;
    await expect(api.backendApi.getQuickSettings()).resolves.toBeNull();
  });

  it("a patch returns the completed record and tells every window, this one included", async () => {
    const seen: unknown[] = [];
    await api.backendApi.onQuickSettingsChanged((s) => seen.push(s));
    answer = async (m) => {
      if (m.cmd === "patch_quick_settings") return { theme: "dark" };
      if (m.cmd === "plugin:event|emit") host.__TULOR__!.onEvent(m.args.event as string, m.args.payload); // the shell echoes to all windows
      return null;
    };
    const completed = { ...api.QUICK_SETTINGS_DEFAULTS, theme: "dark" };
    await expect(api.backendApi.patchQuickSettings({ theme: "dark" })).resolves.toEqual(completed);
    expect(posted.filter((m) => m.cmd !== "__ready")).toEqual([
      { cmd: "patch_quick_settings", args: { patch: { theme: "dark" } } },
      { cmd: "plugin:event|emit", args: { event: "quick-settings-changed", payload: completed } },
    ]);
    expect(seen).toEqual([completed]);
  });

  it("a failed send after a patch does not fail the patch", async () => {
    answer = async (m) => (m.cmd === "patch_quick_settings" ? { smart: true } : Promise.reject("emit failed"));
    await expect(api.backendApi.patchQuickSettings({ smart: true })).resolves.toMatchObject({ smart: true, agc: true });
  });

  it("an event from the other window is completed before the handler sees it", async () => {
    const seen: unknown[] = [];
    await api.backendApi.onQuickSettingsChanged((s) => seen.push(s));
    host.__TULOR__!.onEvent("quick-settings-changed", { agc: false });
    expect(seen).toEqual([{ ...api.QUICK_SETTINGS_DEFAULTS, agc: false }]);
  });
});

describe("events", () => {
  it("start-meeting handlers get no payload; their failures are logged, not thrown", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const calls: unknown[][] = [];
    await api.backendApi.onStartMeeting(async (...a: unknown[]) => {
      calls.push(a);
      throw new Error("late failure");
    });
    host.__TULOR__!.onEvent("start-meeting", null);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([[]]);
    expect(err).toHaveBeenCalledWith("[overlay] start-meeting handler:", expect.any(Error));
  });

  it("open settings from the overlay: home first, then the event", async () => {
    await api.backendApi.openSettingsFromOverlay();
    expect(posted.map((m) => m.cmd)).toEqual(["show_home_window", "plugin:event|emit"]);
    expect(last().args).toEqual({ event: "open-settings", payload: { returnToMeeting: true } });
  });

  it("subscriptions end", async () => {
    const seen: unknown[] = [];
    const stop = await api.backendApi.onStealthChanged((v) => seen.push(v));
    host.__TULOR__!.onEvent("stealth-changed", false);
    await stop();
    host.__TULOR__!.onEvent("stealth-changed", true);
    expect(seen).toEqual([false]);
  });
});

describe("file to base64", () => {
  it("encodes files larger than one slice exactly", async () => {
    const bytes = new Uint8Array(70000).map((_, i) => (i * 7) % 256);
    await expect(api.fileToBase64(new Blob([bytes]))).resolves.toBe(Buffer.from(bytes).toString("base64"));
  });
});

describe("meeting records", () => {
  const uuid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  it.each([
    [`HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"${uuid}"}}`, uuid],
    [new Error(`HTTP 409:{"detail":{"code":"meeting_already_active","meeting_id":"${uuid}"}}  `), uuid],
    [`HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"m-1"}}`, null],
    [`HTTP 409: {"detail":{"code":"other","meeting_id":"${uuid}"}}`, null],
    [`HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"3F2504E0-4F89-61D3-9A0C-0305E82C3301"}}`, null],
    [`HTTP 409: {not json}`, null],
    [`HTTP 500: {"detail":{"code":"meeting_already_active","meeting_id":"${uuid}"}}`, null],
    [`x HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"${uuid}"}}`, null],
    [{ code: 409 }, null],
  ])("already active: %s", (failure, id) => {
    expect(meetingAlreadyActiveId(failure)).toBe(id);
  });

  it("list items from records", () => {
    expect(toMeetingListItem({ id: "1", started_at: "2026-01-01T10:00:00Z" })).toEqual({
      id: "1",
      title: "Без названия",
      description: "",
      startedAt: "2026-01-01T10:00:00Z",
      durationSec: null,
    });
    expect(toMeetingListItem({ id: "2", title: "План", description: "Q1", started_at: "s", duration_sec: 90 })).toMatchObject({
      title: "План",
      description: "Q1",
      durationSec: 90,
    });
  });

  it.each([
    ["no summary", {}, null],
    ["sections with empty titles only", { summary: '{"sections":[{"title":"","items":["a"]},{"items":[]}]}' }, { kind: "sections", sections: [] }],
    [
      "sections keep their text items",
      { summary: '{"sections":[{"title":"Итоги","items":["a",1,"b"]},{"title":"Пусто","items":"x"}]}' },
      { kind: "sections", sections: [{ title: "Итоги", items: ["a", "b"] }, { title: "Пусто", items: [] }] },
    ],
    [
      "fixed form with odd fields",
      { summary: '{"overview":3,"highlights":["h"],"tasks":[{"text":"t","done":"yes","assignee":null},{"done":true}]}' },
      {
        kind: "fixed",
        overview: "",
        highlights: ["h"],
        discussed: [],
        decisions: [],
        open_questions: [],
        tasks: [
          { text: "t", done: false, assignee: "" },
          { text: "", done: true, assignee: "" },
        ],
      },
    ],
  ])("parseSummary: %s", (_n, meeting, parsed) => {
    expect(parseSummary(meeting)).toEqual(parsed);
  });

  it("parseSummary of broken JSON warns and gives none", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(parseSummary({ summary: "{" })).toBeNull();
    expect(warn.mock.calls[0][0]).toBe("[meeting] parseSummary failed:");
  });

  it("summary form and word count", () => {
    expect(isSectionsSummary({ sections: [] })).toBe(true);
    expect(isSectionsSummary({ sections: [], highlights: [] })).toBe(false);
    expect(summaryWordCount([{ text: " раз  два\nтри " }, { text: "" }, {}])).toBe(3);
  });
});

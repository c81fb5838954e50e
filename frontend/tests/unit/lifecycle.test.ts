import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  SwitchRunner,
  finishWithRetries,
  noticeText,
  realTimers,
  remainingBudget,
  resizeLimits,
  resizeTo,
  silenceVerdict,
  startPoint,
  topCenter,
  IDLE_STATUS,
  muteErrorText,
} from "../../src/overlay/lifecycle";
import { EXAMPLE_USER_MODE, diffPatch, fullPatch, initialPrefs, prefsFromRecord } from "../../src/overlay/prefs";

describe("budget", () => {
  it.each([
    [{ elapsedSec: 0, capSeconds: 10800 }, 0, 10800],
    [{ elapsedSec: 600, capSeconds: 10200 }, 600, 10800],
    [{ elapsedSec: 4000.9, capSeconds: null }, 4000, 14800],
    [{ elapsedSec: -3, capSeconds: 0 }, 0, 1],
  ])("start %j → elapsed %i, deadline %i", (ctx, elapsed, deadline) => {
    expect(startPoint(ctx)).toEqual({ elapsedSec: elapsed, capDeadline: deadline });
  });

  it("a restart asks for the rest of the budget, at least 1 second", () => {
    expect(remainingBudget(10800, 600)).toBe(10200);
    expect(remainingBudget(10800, 10800)).toBe(1);
    expect(remainingBudget(10800, 10801)).toBe(1);
    expect(remainingBudget(undefined, 5)).toBeNull();
  });
});

describe("silence watchdog", () => {
  const MIN = 60_000;
  it.each([
    [17 * MIN + 59_999, "ok"],
    [18 * MIN, "warn"],
    [19 * MIN + 59_999, "warn"],
    [20 * MIN, "end"],
  ])("after %i ms of silence: %s", (quiet, verdict) => expect(silenceVerdict(1e9 + quiet, 1e9)).toBe(verdict));
});

describe("finishWithRetries", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it("times out three times: about 6 + 0.4 + 6 + 0.8 + 6 s, three logs and the final line", async () => {
    const log = vi.fn();
    const finish = vi.fn(() => new Promise(() => {}));
    let done: boolean | undefined;
    void finishWithRetries(finish, realTimers, log).then((v) => (done = v));
    await vi.advanceTimersByTimeAsync(19_199);
    expect(done).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(false);
    expect(finish).toHaveBeenCalledTimes(3);
    expect(log.mock.calls.map((c) => c[0])).toEqual([
      "[overlay] finishCurrentMeeting (попытка 1/3):",
      "[overlay] finishCurrentMeeting (попытка 2/3):",
      "[overlay] finishCurrentMeeting (попытка 3/3):",
      "[overlay] finishCurrentMeeting не удался после 3 попыток — встреча останется active до cleanup/перезапуска",
    ]);
    expect(String(log.mock.calls[0][1])).toContain("finish timeout 6s");
  });

  it("stops at the first success", async () => {
    const finish = vi.fn().mockRejectedValueOnce("HTTP 502: x").mockResolvedValueOnce(null);
    const p = finishWithRetries(finish, realTimers, () => {});
    await vi.advanceTimersByTimeAsync(500);
    expect(await p).toBe(true);
    expect(finish).toHaveBeenCalledTimes(2);
  });
});

describe("SwitchRunner", () => {
  it("two requests during a switch lead to exactly one more switch, to the latest pair", async () => {
    const done: string[] = [];
    let release!: () => void;
    const runner = new SwitchRunner(async (p) => {
      done.push(`${p.mic}/${p.loopback}`);
      if (done.length === 1) await new Promise<void>((r) => (release = r));
    });
    void runner.request({ mic: "a", loopback: "" });
    void runner.request({ mic: "b", loopback: "" });
    const last = runner.request({ mic: "c", loopback: "x" });
    release();
    await last;
    expect(done).toEqual(["a/", "c/x"]);
  });

  it("a failing switch does not stop later ones", async () => {
    const done: string[] = [];
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const runner = new SwitchRunner(async (p) => {
      done.push(p.mic);
      if (p.mic === "a") throw "boom";
    });
    await runner.request({ mic: "a", loopback: "" });
    await runner.request({ mic: "b", loopback: "" });
    expect(done).toEqual(["a", "b"]);
    err.mockRestore();
  });
});

describe("window geometry", () => {
  const monitor = { position: { x: 1920, y: 0 }, size: { width: 2560, height: 1440 }, scaleFactor: 2 };
  it("places the window top centre, 12 scaled pixels down", () => {
    expect(topCenter(monitor, { width: 1120, height: 800 })).toEqual({ x: 1920 + 720, y: 24 });
  });

  it.each([
    // edge, dx, dy, expected size; the window is at x 3000 (monitor right edge at 4480).
    ["E", 100, 0, { width: 1320, height: 800 }],
    ["E", -1000, 0, { width: 640, height: 800 }],
    ["E", 1000, 0, { width: 1480, height: 800 }],
    ["S", 50, 40, { width: 1120, height: 880 }],
    ["SE", -900, -900, { width: 640, height: 400 }],
  ] as const)("resize %s by (%i, %i) at dpr 2 → %j", (edge, dx, dy, size) => {
    const base = resizeLimits({ width: 1120, height: 800 }, { x: 3000, y: 100 }, monitor);
    expect(resizeTo(edge, base, dx, dy, 2)).toEqual(size);
  });

  it("an unknown monitor leaves the size unbounded and a bad ratio counts as 1", () => {
    const base = resizeLimits({ width: 500, height: 300 }, null, null);
    expect(resizeTo("SE", base, 5000, 10, 0)).toEqual({ width: 5500, height: 310 });
  });
});

describe("notice line and mute errors", () => {
  const live = { ...IDLE_STATUS, running: true };
  it.each([
    [{ ...live, warming_up: true }, "Переключаю звук…", true, "Настраиваю звук, секунду"],
    [{ ...live, paused: true, warming_up: true }, "Переключаю звук…", true, "Переключаю звук…"],
    [live, undefined, true, "Тишина почти 20 минут — встреча скоро завершится автоматически."],
    [live, undefined, false, undefined],
  ])("%j %s %s → %s", (status, transient, silence, text) => expect(noticeText(status, transient, silence)).toBe(text));

  it("names the verb of the new state", () => {
    expect(muteErrorText("mic", true, "x")).toBe("Не удалось выключить микрофон: x");
    expect(muteErrorText("sys", false, "y")).toBe("Не удалось включить системный звук: y");
  });
});

describe("preferences", () => {
  const storage = (o: Record<string, string>) => ({ getItem: (k: string) => o[k] ?? null });

  it("starts from an older page's keys; the example instruction counts as empty", () => {
    expect(
      initialPrefs(
        storage({
          "tulor-assistant.quick.smart": "1",
          "tulor-assistant.quick.screenshots": "0",
          "tulor-assistant.audio.mic_name": "USB",
          "tulor-assistant.user_mode": EXAMPLE_USER_MODE,
        }),
      ),
    ).toEqual({ smart: true, screenshots: false, alwaysOnTop: false, micName: "USB", loopbackName: "", userMode: "" });
    const throwing = { getItem: () => { throw new Error("denied"); } };
    expect(initialPrefs(throwing).smart).toBe(false);
  });

  it("takes the stored record, the example instruction counting as empty", () => {
    expect(prefsFromRecord({ smart: true, screenshots_master: false, overlay_always_on_top: true, mic_name: "m", loopback_name: "l", user_mode: EXAMPLE_USER_MODE })).toEqual({
      smart: true, screenshots: false, alwaysOnTop: true, micName: "m", loopbackName: "l", userMode: "",
    });
  });

  it("a patch holds only what differs from the baseline; the migration writes all six", () => {
    const base = prefsFromRecord({});
    expect(diffPatch(base, { ...base })).toEqual({});
    expect(diffPatch(base, { ...base, smart: true, micName: "m" })).toEqual({ smart: true, mic_name: "m" });
    expect(Object.keys(fullPatch(base)).sort()).toEqual(
      ["loopback_name", "mic_name", "overlay_always_on_top", "screenshots_master", "smart", "user_mode"],
    );
  });
});

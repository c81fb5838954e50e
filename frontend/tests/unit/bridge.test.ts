import { beforeEach, describe, expect, it, vi } from "vitest";
import { Bridge, BridgeHost, CurrentWindow, failureText, makePageBridge } from "../../src/shared/bridge";

// A stand-in for the shell: records what the page posts and answers through a script.
class FakeShell {
  posted: { cmd: string; args: Record<string, unknown>; channel?: number }[] = [];
  answer: (msg: { cmd: string; args: Record<string, unknown>; channel?: number }) => Promise<unknown> = async () => null;
  host: BridgeHost = {
    webkit: {
      messageHandlers: {
        invoke: {
          postMessage: (text: string) => {
            const msg = JSON.parse(text);
            this.posted.push(msg);
            return this.answer(msg);
          },
        },
      },
    },
  };
}

let shell: FakeShell;
let bridge: Bridge;

beforeEach(() => {
  shell = new FakeShell();
  bridge = new Bridge(shell.host);
});

describe("invoke", () => {
  it("posts the command and its arguments as one JSON text and resolves with the reply", async () => {
    shell.answer = async () => "0.1.52";
    await expect(bridge.invoke("get_app_version")).resolves.toBe("0.1.52");
    await bridge.invoke("set_stealth_mode", { enabled: true });
    expect(shell.posted).toEqual([
      { cmd: "get_app_version", args: {} },
      { cmd: "set_stealth_mode", args: { enabled: true } },
    ]);
  });

  it.each([
    ["a text", "Диктовка доступна только в главном окне."],
    ["an Error", new Error("Command plugin:window|show not allowed by ACL")],
    ["an object with a message", { message: "unauthorized: home window only" }],
  ])("passes a failure given as %s on as its text", async (_kind, failure) => {
    shell.answer = () => Promise.reject(failure);
    await expect(bridge.invoke("x")).rejects.toBe(failureText(failure));
    expect(typeof failureText(failure)).toBe("string");
  });

  it("fails clearly outside the application", async () => {
    const lone = new Bridge({});
    await expect(lone.invoke("get_app_version")).rejects.toBe("мост приложения недоступен");
  });
});

describe("channels", () => {
  it("delivers a call's messages in order to that call only, and nothing after it ends", async () => {
    let finish!: (v: unknown) => void;
    shell.answer = () => new Promise((r) => (finish = r));
    const a: unknown[] = [];
    const b: unknown[] = [];
    const callA = bridge.invoke("coach_stream", { q: 1 }, { onEvent: (m) => a.push(m) });
    const idA = shell.posted[0].channel!;
    const pendingB = bridge.invoke("coach_stream", { q: 2 }, { onEvent: (m) => b.push(m) });
    const finishB = finish;
    const idB = shell.posted[1].channel!;
    expect(idA).not.toBe(idB);

    const hooks = shell.host.__TULOR__!;
    hooks.onChannel(idA, { kind: "delta", text: "a1" });
    hooks.onChannel(idB, { kind: "delta", text: "b1" });
    hooks.onChannel(idA, { kind: "delta", text: "a2" });
    finishB(null);
    await pendingB;
    hooks.onChannel(idB, { kind: "late" });
    expect(a).toEqual([{ kind: "delta", text: "a1" }, { kind: "delta", text: "a2" }]);
    expect(b).toEqual([{ kind: "delta", text: "b1" }]);
    void callA;
  });

  it("releases the channel when the call fails", async () => {
    shell.answer = () => Promise.reject("boom");
    const got: unknown[] = [];
    await expect(bridge.invoke("coach_stream", {}, { onEvent: (m) => got.push(m) })).rejects.toBe("boom");
    shell.host.__TULOR__!.onChannel(shell.posted[0].channel!, "late");
    expect(got).toEqual([]);
  });

  it("sends no channel for a plain call", async () => {
    await bridge.invoke("get_status");
    expect("channel" in shell.posted[0]).toBe(false);
  });
});

describe("events", () => {
  it("delivers payloads to every handler of the event until it unsubscribes", async () => {
    const seen1: unknown[] = [];
    const seen2: unknown[] = [];
    const un1 = await bridge.listen("update-status", (p) => seen1.push(p));
    await bridge.listen("update-status", (p) => seen2.push(p));
    const hooks = shell.host.__TULOR__!;
    hooks.onEvent("update-status", { stage: "checking" });
    hooks.onEvent("capture-status", { running: true });
    expect(seen1).toEqual([{ stage: "checking" }]);
    expect(seen2).toEqual([{ stage: "checking" }]);
    await un1();
    await un1();
    hooks.onEvent("update-status", { stage: "up_to_date" });
    expect(seen1).toHaveLength(1);
    expect(seen2).toHaveLength(2);
  });

  it("says ready once, after the subscriptions made in the same task", async () => {
    vi.useFakeTimers();
    try {
      await bridge.listen("a", () => {});
      await bridge.listen("b", () => {});
      expect(shell.posted).toEqual([]);
      await vi.runAllTimersAsync();
      await bridge.listen("c", () => {});
      await vi.runAllTimersAsync();
      expect(shell.posted).toEqual([{ cmd: "__ready" }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("one failing handler does not stop the others", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    await bridge.listen("e", () => {
      throw new Error("bad");
    });
    await bridge.listen("e", (p) => seen.push(p));
    shell.host.__TULOR__!.onEvent("e", 7);
    expect(seen).toEqual([7]);
    expect(err).toHaveBeenCalled();
    err.mockRestore();
  });

  it("emits to all windows and to one window", async () => {
    await bridge.emit("open-settings", { returnToMeeting: true });
    await bridge.emitTo("home", "profiles:active-changed");
    expect(shell.posted).toEqual([
      { cmd: "plugin:event|emit", args: { event: "open-settings", payload: { returnToMeeting: true } } },
      { cmd: "plugin:event|emit_to", args: { target: "home", event: "profiles:active-changed", payload: null } },
    ]);
  });
});

describe("the shell's page object", () => {
  it("is used when the shell injected one, and not replaced", async () => {
    const host = new FakeShell().host;
    const injected = Object.freeze(makePageBridge(host));
    host.__TULOR__ = injected;
    const b = new Bridge(host);
    const got: unknown[] = [];
    await b.listen("start-meeting", (p) => got.push(p));
    expect(host.__TULOR__).toBe(injected);
    injected.onEvent("start-meeting", null);
    expect(got).toEqual([null]);
  });
});

describe("current window", () => {
  it("maps operations to the shell's window commands without naming a window", async () => {
    shell.answer = async (m) => (m.cmd === "plugin:window|scale_factor" ? 2 : null);
    const w = new CurrentWindow(bridge);
    await w.setSize({ width: 560, height: 400 });
    await w.setPhysicalSize({ width: 1120.4, height: 799.6 });
    await w.setAlwaysOnTop(true);
    await w.startDragging();
    await expect(w.scaleFactor()).resolves.toBe(2);
    expect(shell.posted).toEqual([
      { cmd: "plugin:window|set_size", args: { width: 560, height: 400 } },
      { cmd: "plugin:window|set_size", args: { width: 1120, height: 800, physical: true } },
      { cmd: "plugin:window|set_always_on_top", args: { value: true } },
      { cmd: "plugin:window|start_dragging", args: {} },
      { cmd: "plugin:window|scale_factor", args: {} },
    ]);
  });
});

import { describe, expect, it, vi } from "vitest";
import { SignInFlow, type SignInView } from "../../../src/home/signInFlow";
import { SearchRunner } from "../../../src/home/meetings/search";

describe("sign-in flow (fake clock)", () => {
  it("one attempt at a time, hints at 3 s and 20 s, gives up at 90 s", async () => {
    vi.useFakeTimers();
    try {
      const login = vi.fn(() => new Promise(() => {}));
      const flow = new SignInFlow(login);
      const seen: SignInView[] = [];
      flow.subscribe((v) => seen.push(v));
      void flow.start();
      void flow.start();
      expect(login).toHaveBeenCalledTimes(1);
      expect(flow.state).toMatchObject({ signingIn: true, hintLevel: 0 });
      await vi.advanceTimersByTimeAsync(2999);
      expect(flow.state.hintLevel).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(flow.state.hintLevel).toBe(1);
      await vi.advanceTimersByTimeAsync(17_000);
      expect(flow.state.hintLevel).toBe(2);
      await vi.advanceTimersByTimeAsync(70_000);
      expect(flow.state).toEqual({
        signingIn: false,
        hintLevel: 0,
        error: "Не удалось войти за 90 секунд. Закройте вкладку браузера и попробуйте снова.",
      });
    } finally {
      vi.useRealTimers();
    }
  });

  it("'Открыть снова' restarts the hints and asks for a fresh browser flow; the abandoned attempt's end changes nothing", async () => {
    vi.useFakeTimers();
    try {
      let fail!: (e: unknown) => void;
      const first = new Promise((_, r) => (fail = r));
      const login = vi.fn().mockReturnValueOnce(first).mockReturnValue(new Promise(() => {}));
      const flow = new SignInFlow(login);
      void flow.start();
      await vi.advanceTimersByTimeAsync(3000);
      expect(flow.state.hintLevel).toBe(1);
      flow.reopen();
      await vi.advanceTimersByTimeAsync(0);
      expect(flow.state).toMatchObject({ signingIn: true, hintLevel: 0, error: null });
      fail("user cancelled");
      await vi.advanceTimersByTimeAsync(0);
      expect(flow.state).toMatchObject({ signingIn: true, hintLevel: 0, error: null });
      await vi.advanceTimersByTimeAsync(3000);
      expect(flow.state.hintLevel).toBe(1);
      expect(login.mock.calls).toEqual([[false], [true]]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a failure shows its text; a disposed screen shows nothing more", async () => {
    const flow = new SignInFlow(() => Promise.reject("keycloak error: access_denied — unknown error"));
    await flow.start();
    expect(flow.state.error).toBe("Сервер входа отклонил запрос. Попробуйте снова или обратитесь в поддержку.");
    let fail!: (e: unknown) => void;
    const flow2 = new SignInFlow(() => new Promise((_, r) => (fail = r)));
    const p = flow2.start();
    flow2.dispose();
    fail("network");
    await p;
    expect(flow2.state.error).toBeNull();
  });
});

describe("search runner", () => {
  it("asks nothing under two characters, debounces 350 ms, lower-cases and drops stale answers", async () => {
    vi.useFakeTimers();
    try {
      const answers = new Map<string, (v: string[]) => void>();
      const search = vi.fn((q: string) => new Promise<string[]>((r) => answers.set(q, r)));
      const views: unknown[] = [];
      const runner = new SearchRunner<string>(search, (v) => views.push(v));
      runner.update("б");
      await vi.advanceTimersByTimeAsync(1000);
      expect(search).not.toHaveBeenCalled();
      runner.update("бю");
      await vi.advanceTimersByTimeAsync(349);
      expect(search).not.toHaveBeenCalled();
      runner.update("БЮ ");
      await vi.advanceTimersByTimeAsync(1);
      expect(search).toHaveBeenCalledWith("бю");
      runner.update("бюд");
      answers.get("бю")!(["stale"]);
      await vi.advanceTimersByTimeAsync(350);
      answers.get("бюд")!(["fresh"]);
      await vi.advanceTimersByTimeAsync(0);
      expect(views.at(-1)).toEqual({ results: ["fresh"], searching: false, failed: false });
      expect(views).not.toContainEqual(expect.objectContaining({ results: ["stale"] }));
      expect(search).toHaveBeenCalledTimes(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a failing search is reported as failed with no results", async () => {
    const onFailure = vi.fn();
    let last: unknown;
    vi.useFakeTimers();
    try {
      const runner = new SearchRunner<string>(() => Promise.reject("path traversal not allowed"), (v) => (last = v), undefined, onFailure);
      runner.update("a..b");
      await vi.advanceTimersByTimeAsync(350);
      expect(last).toEqual({ results: [], searching: false, failed: true });
      expect(onFailure).toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });
});

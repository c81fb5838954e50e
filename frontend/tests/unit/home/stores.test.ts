import { describe, expect, it, vi } from "vitest";
import {
  bindRecentSearchesToUser,
  clearRecentSearches,
  readRecentSearches,
  rememberSearch,
  RECENT_SEARCHES_KEY,
} from "../../../src/home/meetings/recentSearches";
import { DeferredDeletions, restoreAt, type Timers } from "../../../src/home/deletions";

function memoryStore(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}

describe("recent searches", () => {
  it.each([
    [undefined, []],
    ["not json", []],
    ['{"a":1}', []],
    ['["a", 3, "b"]', ["a", "b"]],
  ])("reading %s", (stored, expected) => {
    const s = memoryStore(stored === undefined ? {} : { [RECENT_SEARCHES_KEY]: stored });
    expect(readRecentSearches(s)).toEqual(expected);
  });

  it("keeps five, newest first, trimmed, without duplicates and short texts", () => {
    const s = memoryStore();
    for (const q of ["один", " два ", "три", "четыре", "пять", "a", "шесть"]) rememberSearch(q, s);
    expect(readRecentSearches(s)).toEqual(["шесть", "пять", "четыре", "три", "два"]);
    rememberSearch("три", s);
    expect(readRecentSearches(s)).toEqual(["три", "шесть", "пять", "четыре", "два"]);
    clearRecentSearches(s);
    expect(readRecentSearches(s)).toEqual([]);
  });

  it("belongs to the signed-in user", () => {
    const s = memoryStore();
    bindRecentSearchesToUser("anna@x.ru", s);
    rememberSearch("бюджет", s);
    bindRecentSearchesToUser("anna@x.ru", s); // the same user again (start-up): kept
    expect(readRecentSearches(s)).toEqual(["бюджет"]);
    bindRecentSearchesToUser("boris@x.ru", s); // another user: dropped
    expect(readRecentSearches(s)).toEqual([]);
    rememberSearch("отчёт", s);
    bindRecentSearchesToUser(null, s); // sign-out
    expect(readRecentSearches(s)).toEqual([]);
    bindRecentSearchesToUser("boris@x.ru", s);
    expect(readRecentSearches(s)).toEqual([]);
  });

  it("a list left by an unknown owner (older version) is dropped at the first sign-in", () => {
    const s = memoryStore({ [RECENT_SEARCHES_KEY]: '["чужое"]' });
    bindRecentSearchesToUser("anna@x.ru", s);
    expect(readRecentSearches(s)).toEqual([]);
  });
});

function fakeTimers() {
  let now = 0;
  const jobs: { at: number; fn: () => void; id: number }[] = [];
  let next = 1;
  const timers: Timers = {
    set: (fn, ms) => {
      const id = next++;
      jobs.push({ at: now + ms, fn, id });
      return id;
    },
    clear: (h) => {
      const i = jobs.findIndex((j) => j.id === h);
      if (i >= 0) jobs.splice(i, 1);
    },
  };
  const advance = (ms: number) => {
    now += ms;
    for (;;) {
      jobs.sort((a, b) => a.at - b.at);
      if (!jobs.length || jobs[0].at > now) break;
      jobs.shift()!.fn();
    }
  };
  return { timers, advance, pending: () => jobs.length, now: () => now };
}

describe("deferred deletions", () => {
  it("undo within the window sends nothing", async () => {
    const t = fakeTimers();
    const d = new DeferredDeletions(6000, t.timers);
    const run = vi.fn(async () => {});
    d.schedule("m1", { run });
    t.advance(5999);
    expect(d.undo("m1")).toBe(true);
    t.advance(10_000);
    expect(run).not.toHaveBeenCalled();
    expect(d.undo("m1")).toBe(false);
  });

  it("sends exactly once after the window, whoever started it", async () => {
    const t = fakeTimers();
    const d = new DeferredDeletions(6000, t.timers);
    const run = vi.fn(async () => {});
    const onDone = vi.fn();
    d.schedule("m1", { run, onDone });
    t.advance(6000);
    await Promise.resolve();
    await d.flush();
    expect(run).toHaveBeenCalledTimes(1);
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(d.has("m1")).toBe(false);
  });

  it("flush sends every pending deletion at once and cancels their timers", async () => {
    const t = fakeTimers();
    const d = new DeferredDeletions(6000, t.timers);
    const runs: string[] = [];
    for (const k of ["a", "b"]) d.schedule(k, { run: async () => void runs.push(k) });
    await d.flush();
    expect(runs.sort()).toEqual(["a", "b"]);
    expect(t.pending()).toBe(0);
  });

  it("goes by the wall clock: timers that ran late (a hidden page) are caught up by a sweep", async () => {
    let wall = 1_000_000;
    // Timers that never fire stand for a hidden page's throttled ones.
    const stalled: Timers = { set: () => 0, clear: () => undefined };
    const d = new DeferredDeletions(6000, stalled, () => wall);
    const run = vi.fn(async () => {});
    d.schedule("m1", { run });
    expect(d.deadline("m1")).toBe(1_006_000);
    wall += 5999;
    d.sweep();
    expect(run).not.toHaveBeenCalled();
    wall += 1;
    d.sweep();
    expect(run).toHaveBeenCalledTimes(1);
    expect(d.undo("m1")).toBe(false);
  });

  it("undo is offered only while unsent; a deletion being sent still hides its item and is awaited by flush", async () => {
    const t = fakeTimers();
    const d = new DeferredDeletions(6000, t.timers, t.now);
    let finish!: () => void;
    const run = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const onDone = vi.fn();
    const seen: [boolean, boolean][] = [];
    d.subscribe(() => seen.push([d.has("m1"), d.undoable("m1")]));
    d.schedule("m1", { run, onDone });
    t.advance(6000);
    expect([d.has("m1"), d.undoable("m1"), d.undo("m1")]).toEqual([true, false, false]);
    let flushed = false;
    const flushing = d.flush().then(() => (flushed = true));
    await Promise.resolve();
    expect(flushed).toBe(false);
    expect(run).toHaveBeenCalledTimes(1);
    finish();
    await flushing;
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(seen).toEqual([
      [true, true],
      [true, false],
      [false, false],
    ]);
  });

  it("a failed deletion reports back", async () => {
    const t = fakeTimers();
    const d = new DeferredDeletions(6000, t.timers);
    const onFailed = vi.fn();
    d.schedule("m1", { run: async () => Promise.reject("HTTP 500: x"), onFailed });
    await d.commit("m1");
    expect(onFailed).toHaveBeenCalledWith("HTTP 500: x");
  });

  it.each([
    [["b", "c"], 0, ["a", "b", "c"]],
    [["b", "c"], 1, ["b", "a", "c"]],
    [["b", "c"], -1, ["b", "c", "a"]],
    [["b"], 5, ["b", "a"]],
    [["a", "b"], 0, ["a", "b"]],
  ])("restoreAt %j at %i", (ids, index, expected) => {
    const list = ids.map((id) => ({ id }));
    expect(restoreAt(list, { id: "a" }, index).map((x) => x.id)).toEqual(expected);
  });
});

import { describe, expect, it } from "vitest";
import { createListeners, createStore } from "../../src/shared/store";

describe("listeners", () => {
  it("are called in order with the arguments; one that left is not called again", () => {
    const l = createListeners<[string, number]>();
    const seen: string[] = [];
    const offA = l.subscribe((s, n) => seen.push(`a:${s}${n}`));
    l.subscribe((s, n) => seen.push(`b:${s}${n}`));
    l.notify("x", 1);
    offA();
    l.notify("y", 2);
    expect(seen).toEqual(["a:x1", "b:x1", "b:y2"]);
    expect(l.count()).toBe(1);
  });

  it("a round is over the list as it was when it began", () => {
    const l = createListeners();
    const seen: string[] = [];
    let offB = () => {};
    l.subscribe(() => {
      seen.push("a");
      offB();
      l.subscribe(() => seen.push("c"));
    });
    offB = l.subscribe(() => seen.push("b"));
    l.notify();
    expect(seen).toEqual(["a", "b"]);
  });
});

describe("store", () => {
  it("tells subscribers after the value is stored, until they leave", () => {
    const s = createStore<string | null>(null);
    const seen: (string | null)[] = [];
    const off = s.subscribe(() => seen.push(s.get()));
    s.set("Europe/Moscow");
    s.set(null);
    off();
    s.set("UTC");
    expect(seen).toEqual(["Europe/Moscow", null]);
    expect(s.get()).toBe("UTC");
  });
});

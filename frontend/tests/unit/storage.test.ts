import { describe, expect, it } from "vitest";
import { migrateStoragePrefix } from "../../src/shared/storage";

// A Storage over a Map, with an optional failure injected into setItem.
function memoryStorage(initial: Record<string, string>, failSetAfter = Infinity): Storage & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  let sets = 0;
  return {
    data,
    get length() {
      return data.size;
    },
    key: (i) => Array.from(data.keys())[i] ?? null,
    getItem: (k) => (data.has(k) ? data.get(k)! : null),
    setItem(k, v) {
      if (++sets > failSetAfter) throw new DOMException("quota", "QuotaExceededError");
      data.set(k, String(v));
    },
    removeItem: (k) => void data.delete(k),
    clear: () => data.clear(),
  };
}

describe("migrateStoragePrefix", () => {
  it.each([
    ["copies an old key that has no new value", { "velmora.user_mode": "A" }, { "velmora.user_mode": "A", "tulor-assistant.user_mode": "A" }],
    [
      "never overwrites an existing new key",
      { "velmora.user_mode": "A", "tulor-assistant.user_mode": "B" },
      { "velmora.user_mode": "A", "tulor-assistant.user_mode": "B" },
    ],
    ["copies the bare prefix", { "velmora.": "x" }, { "velmora.": "x", "tulor-assistant.": "x" }],
    [
      "keeps nested names and leaves other keys alone",
      { "velmora.audio.mic_name": "USB", "tulor.theme": "dark", "xvelmora.a": "1" },
      { "velmora.audio.mic_name": "USB", "tulor-assistant.audio.mic_name": "USB", "tulor.theme": "dark", "xvelmora.a": "1" },
    ],
    ["copies an empty value (it is a value)", { "velmora.quick.smart": "" }, { "velmora.quick.smart": "", "tulor-assistant.quick.smart": "" }],
  ])("%s", (_name, before, after) => {
    const s = memoryStorage(before);
    migrateStoragePrefix(s);
    expect(Object.fromEntries(s.data)).toEqual(after);
    migrateStoragePrefix(s);
    expect(Object.fromEntries(s.data)).toEqual(after);
  });

  it("sees every old key even though copying adds keys while it runs", () => {
    const before: Record<string, string> = {};
    for (let i = 0; i < 20; i++) before[`velmora.k${i}`] = String(i);
    const s = memoryStorage(before);
    migrateStoragePrefix(s);
    for (let i = 0; i < 20; i++) expect(s.data.get(`tulor-assistant.k${i}`)).toBe(String(i));
  });

  it("stops quietly when the storage fails, keeping what was copied", () => {
    const s = memoryStorage({ "velmora.a": "1", "velmora.b": "2" }, 1);
    expect(() => migrateStoragePrefix(s)).not.toThrow();
    expect(s.data.get("tulor-assistant.a")).toBe("1");
    expect(s.data.has("tulor-assistant.b")).toBe(false);
    expect(s.data.get("velmora.b")).toBe("2");
  });

  it("does nothing without storage", () => {
    expect(() => migrateStoragePrefix(null)).not.toThrow();
    expect(() => migrateStoragePrefix()).not.toThrow(); // Node has no localStorage
  });
});

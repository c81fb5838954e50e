import { describe, expect, it } from "vitest";
import {
  ALL_FIELDS,
  OTHER_WINDOW_FIELDS,
  localKeys,
  mergeStored,
  prefsFromRecord,
  readRetryDelay,
  type Prefs,
  type SaveState,
} from "../../src/overlay/prefs";

const stored: Prefs = prefsFromRecord({ smart: false, screenshots_master: true, mic_name: "Встроенный", user_mode: "Коротко" });
const state = (current: Partial<Prefs>, inFlight: SaveState["inFlight"] = [], baseline: Prefs = stored): SaveState => ({
  current: { ...baseline, ...current },
  baseline,
  inFlight,
});
// Another window turned screenshots off and chose a microphone.
const other: Prefs = { ...stored, screenshots: false, micName: "Гарнитура" };

describe("quick settings: another window's record against unsaved local changes", () => {
  it.each<[string, SaveState, Partial<Prefs>, (keyof Prefs)[]]>([
    ["nothing local: the record is taken", state({}), { screenshots: false, micName: "Гарнитура" }, []],
    ["a change waiting for its pause keeps its value", state({ smart: true }), { smart: true, screenshots: false, micName: "Гарнитура" }, ["smart"]],
    ["the same field changed here wins", state({ micName: "USB" }), { screenshots: false, micName: "USB" }, ["micName"]],
    [
      "a patch being written keeps its value though the record predates it",
      state({ smart: true }, [{ smart: true }], { ...stored, smart: true }),
      { smart: true, screenshots: false, micName: "Гарнитура" },
      [],
    ],
  ])("%s", (_, s, shown, stillToWrite) => {
    const { current, baseline } = mergeStored(s, other, OTHER_WINDOW_FIELDS);
    expect(current).toEqual({ ...stored, ...shown });
    // What the next patch holds: the local fields not yet written, nothing the other window stored.
    expect([...localKeys({ current, baseline, inFlight: [] })]).toEqual(stillToWrite);
  });

  it("the instruction text is never taken from another window, but is from a read", () => {
    const edited = state({ userMode: "Мой текст" });
    const incoming = { ...stored, userMode: "Чужой" };
    expect(mergeStored(state({}), incoming, OTHER_WINDOW_FIELDS).current.userMode).toBe("Коротко");
    expect(mergeStored(state({}), incoming, ALL_FIELDS).current.userMode).toBe("Чужой");
    expect(mergeStored(edited, incoming, ALL_FIELDS).current.userMode).toBe("Мой текст");
  });

  it("a toggle made before the first successful read survives it and is still written", () => {
    const initial = prefsFromRecord({});
    const s = { current: { ...initial, alwaysOnTop: true }, baseline: initial, inFlight: [] };
    const read = { ...stored, smart: true, alwaysOnTop: false };
    const { current, baseline } = mergeStored(s, read, ALL_FIELDS);
    expect(current).toEqual({ ...read, alwaysOnTop: true });
    expect([...localKeys({ current, baseline, inFlight: [] })]).toEqual(["alwaysOnTop"]);
  });

  it("a read answered after a write it did not see keeps the written value", () => {
    // Asked with always-on-top off; meanwhile it was switched on and written.
    const s = { current: { ...stored, alwaysOnTop: true }, baseline: { ...stored, alwaysOnTop: true }, inFlight: [] };
    const answer = { ...stored, smart: true };
    expect(mergeStored(s, answer, ALL_FIELDS, stored).current).toEqual({ ...answer, alwaysOnTop: true });
    expect(mergeStored(s, answer, ALL_FIELDS).current.alwaysOnTop).toBe(false);
  });
});

describe("quick settings: read retries", () => {
  it.each([
    [1, 1000],
    [2, 2000],
    [3, 5000],
    [5, 30_000],
    [40, 30_000],
  ])("after %i failures the next read waits %i ms", (failures, ms) => {
    expect(readRetryDelay(failures)).toBe(ms);
  });
});

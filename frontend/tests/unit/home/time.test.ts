import { describe, expect, it } from "vitest";
import {
  formatAnswerTime,
  formatClock,
  formatDayKey,
  formatMeetingDateLine,
  formatSince,
  groupMeetingsByDay,
  isValidTimeZone,
} from "../../../src/home/time";

describe("day keys and clocks in a zone", () => {
  it.each([
    ["2025-03-05T21:30:00Z", "Europe/Moscow", "2025-03-06", "00:30"],
    ["2025-03-05T21:30:00Z", "Europe/Kaliningrad", "2025-03-05", "23:30"],
    ["2025-03-05T14:59:00Z", "Asia/Kamchatka", "2025-03-06", "02:59"],
    ["2025-01-01T00:05:00Z", "UTC", "2025-01-01", "00:05"],
  ])("%s in %s", (iso, zone, key, clock) => {
    expect(formatDayKey(iso, zone)).toBe(key);
    expect(formatClock(iso, zone)).toBe(clock);
  });

  it("an invalid date gives empty texts", () => {
    expect(formatDayKey("nope", "UTC")).toBe("");
    expect(formatClock("nope", "UTC")).toBe("");
  });

  it("an answer's time is read in the user's zone, and is now when the back end gave no date", () => {
    expect(formatAnswerTime("2025-03-05T21:30:00Z", "Asia/Kamchatka")).toBe("09:30");
    const now = new Date("2025-03-05T08:07:00Z");
    expect(formatAnswerTime(undefined, "Europe/Moscow", now)).toBe("11:07");
    expect(formatAnswerTime("garbage", "UTC", now)).toBe("08:07");
  });

  it.each([
    ["Europe/Moscow", true],
    ["Mars/Olympus", false],
    ["", false],
    [null, false],
  ])("zone %s valid: %s", (z, ok) => expect(isValidTimeZone(z)).toBe(ok));
});

describe("groupMeetingsByDay", () => {
  const m = (id: string, startedAt: string) => ({ id, startedAt, title: id });
  // 10:00 in Moscow on 10 June 2025.
  const now = Date.parse("2025-06-10T07:00:00Z");

  it("gives no groups for no meetings", () => expect(groupMeetingsByDay([], "UTC", now)).toEqual([]));

  it("groups across midnight in the user's zone, newest first, with labels", () => {
    const list = [
      m("yesterday-late", "2025-06-09T20:30:00Z"), // 23:30 Moscow, 9 June; 10 June in Novosibirsk
      m("today-1", "2025-06-10T06:00:00Z"),
      m("old", "2024-12-31T10:00:00Z"),
      m("today-2", "2025-06-10T06:30:00Z"),
      m("two-days", "2025-06-08T09:00:00Z"),
    ];
    const groups = groupMeetingsByDay(list, "Europe/Moscow", now);
    expect(groups.map((g) => [g.label, g.date, g.meetings.map((x) => x.id)])).toEqual([
      ["Сегодня", "2025-06-10", ["today-2", "today-1"]],
      ["Вчера", "2025-06-09", ["yesterday-late"]],
      ["8 июня", "2025-06-08", ["two-days"]],
      ["31 декабря", "2024-12-31", ["old"]],
    ]);
    const east = groupMeetingsByDay(list, "Asia/Novosibirsk", now);
    expect(east[0].meetings.map((x) => x.id)).toEqual(["today-2", "today-1", "yesterday-late"]);
  });
});

describe("meeting texts", () => {
  it.each([
    ["2025-03-05T11:07:00Z", 2520, "5 марта 2025, 14:07 · 42 мин"],
    ["2025-03-05T11:07:00Z", 20, "5 марта 2025, 14:07 · 1 мин"],
    ["2025-03-05T11:07:00Z", 0, "5 марта 2025, 14:07"],
    ["2025-03-05T11:07:00Z", null, "5 марта 2025, 14:07"],
  ])("date line %s %s", (iso, d, expected) => expect(formatMeetingDateLine(iso, d, "Europe/Moscow")).toBe(expected));

  it.each([
    [5000, 0, "00:05"],
    [0, 5000, "00:00"],
    [3_725_000, 0, "01:02:05"],
  ])("time since %s - %s", (t, b, expected) => expect(formatSince(t, b)).toBe(expected));
});

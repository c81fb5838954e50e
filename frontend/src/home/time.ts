// Dates and times of meetings, always in the user's time zone (none: the computer's own).

export type Zone = string | null | undefined;

const GENITIVE_MONTHS = [
  "января", "февраля", "марта", "апреля", "мая", "июня",
  "июля", "августа", "сентября", "октября", "ноября", "декабря",
];

const partsCache = new Map<string, Intl.DateTimeFormat>();
function partsFormat(zone: Zone): Intl.DateTimeFormat {
  const key = zone ?? "";
  let f = partsCache.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat("en-CA", {
      timeZone: zone ?? undefined,
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      hourCycle: "h23",
    });
    partsCache.set(key, f);
  }
  return f;
}

interface Civil {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
}

function civil(date: Date | number | string, zone: Zone): Civil | null {
  const d = date instanceof Date ? date : new Date(date);
  if (Number.isNaN(d.getTime())) return null;
  const out: Record<string, number> = {};
  for (const p of partsFormat(zone).formatToParts(d)) if (p.type !== "literal") out[p.type] = Number(p.value);
  return { year: out.year, month: out.month, day: out.day, hour: out.hour % 24, minute: out.minute };
}

const two = (n: number) => String(n).padStart(2, "0");

export function isValidTimeZone(zone: unknown): zone is string {
  if (typeof zone !== "string" || zone.length === 0) return false;
  try {
    new Intl.DateTimeFormat("ru-RU", { timeZone: zone });
    return true;
  } catch {
    return false;
  }
}

/// The calendar date in the zone as "YYYY-MM-DD" ("" for an invalid date).
export function formatDayKey(date: Date | number | string, zone: Zone): string {
  const c = civil(date, zone);
  return c ? `${c.year}-${two(c.month)}-${two(c.day)}` : "";
}

/// Hours and minutes, 24-hour, e.g. 09:05.
export function formatClock(date: Date | number | string, zone: Zone): string {
  const c = civil(date, zone);
  return c ? `${two(c.hour)}:${two(c.minute)}` : "";
}

/// "5 марта 2025, 14:07", with " · 42 мин" when the meeting has a duration.
export function formatMeetingDateLine(startedAt: string, durationSec: number | null | undefined, zone: Zone): string {
  const c = civil(startedAt, zone);
  let line = c ? `${c.day} ${GENITIVE_MONTHS[c.month - 1]} ${c.year}, ${two(c.hour)}:${two(c.minute)}` : "";
  if (typeof durationSec === "number" && Number.isFinite(durationSec) && durationSec > 0)
    line += ` · ${Math.max(1, Math.round(durationSec / 60))} мин`;
  return line;
}

/// Day and abbreviated month, as the search palette shows a meeting's date.
export function formatShortDate(startedAt: string, zone: Zone): string {
  const d = new Date(startedAt);
  if (Number.isNaN(d.getTime())) return "";
  return new Intl.DateTimeFormat("ru-RU", { timeZone: zone ?? undefined, day: "numeric", month: "short" }).format(d);
}

export interface DatedMeeting {
  id: string;
  startedAt: string;
}

export interface DayGroup<M extends DatedMeeting> {
  label: string;
  date: string;
  meetings: M[];
}

export function dayLabel(key: string, now: number, zone: Zone): string {
  if (key === formatDayKey(now, zone)) return "Сегодня";
  if (key === formatDayKey(now - 86_400_000, zone)) return "Вчера";
  const [, m, d] = key.split("-").map(Number);
  return `${d} ${GENITIVE_MONTHS[m - 1]}`;
}

const startOf = (m: DatedMeeting) => {
  const t = new Date(m.startedAt).getTime();
  return Number.isNaN(t) ? -Infinity : t;
};

/// Meetings by calendar day in the zone, newest day first and newest meeting first within a day.
export function groupMeetingsByDay<M extends DatedMeeting>(meetings: M[], zone: Zone, now = Date.now()): DayGroup<M>[] {
  const byKey = new Map<string, M[]>();
  for (const m of meetings) {
    const key = formatDayKey(m.startedAt, zone);
    if (!byKey.has(key)) byKey.set(key, []);
    byKey.get(key)!.push(m);
  }
  return Array.from(byKey.keys())
    .sort((a, b) => (a < b ? 1 : a > b ? -1 : 0))
    .map((key) => ({
      label: key ? dayLabel(key, now, zone) : "Без даты",
      date: key,
      meetings: byKey.get(key)!.slice().sort((a, b) => startOf(b) - startOf(a)),
    }));
}

/// Whole seconds since a base moment, as m:ss-style text (mm:ss, h:mm:ss from an hour on).
export function formatSince(tsMs: number, baseMs: number): string {
  const s = Math.max(0, Math.floor((tsMs - baseMs) / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${two(h)}:${two(m)}:${two(s % 60)}` : `${two(m)}:${two(s % 60)}`;
}

/// Hours and minutes of an answer's time in the user's zone; the current time when the value is no date.
export function formatAnswerTime(askedAt: unknown, zone: Zone, now = new Date()): string {
  const d = typeof askedAt === "string" || typeof askedAt === "number" ? new Date(askedAt) : new Date(NaN);
  return formatClock(Number.isNaN(d.getTime()) ? now : d, zone);
}

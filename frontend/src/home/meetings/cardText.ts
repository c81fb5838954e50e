// Texts the meeting card copies and labels it gives: summary, transcript and chat as plain text,
// speaker labels and the regenerate instruction.

import type { ParsedSummary, StoredTurn } from "../../shared";
import { formatSince } from "../time";

export interface CardEntry {
  id?: unknown;
  channel?: unknown;
  speaker?: string | null;
  text: string;
  ts_ms?: number;
}

export function summaryCopyText(s: ParsedSummary): string {
  const lines: string[] = [];
  const list = (title: string, items: string[]) => {
    if (!items.length) return;
    lines.push(title, ...items.map((i) => `— ${i}`), "");
  };
  if (s.kind === "sections") {
    for (const sec of s.sections) list(sec.title, sec.items);
  } else {
    if (s.overview.trim()) lines.push(s.overview.trim(), "");
    list("Главное", s.highlights);
    list("Обсудили", s.discussed);
    list("Решения", s.decisions);
    if (s.tasks.length) {
      lines.push("Задачи", ...s.tasks.map((t) => `${t.done ? "[x]" : "[ ]"} ${t.text}${t.assignee ? ` — ${t.assignee}` : ""}`), "");
    }
    list("Открытые вопросы", s.open_questions);
  }
  return lines.join("\n").trim();
}

/// Far-side speakers numbered by first appearance ("0" and empty are no speaker).
export function speakerNumbers(entries: CardEntry[]): Map<string, number> {
  const n = new Map<string, number>();
  for (const e of entries)
    if (e.channel === "K" && e.speaker && e.speaker !== "0" && !n.has(e.speaker)) n.set(e.speaker, n.size + 1);
  return n;
}

export function speakerLabel(e: CardEntry, numbers: Map<string, number>): string {
  if (e.channel === "M") return "Я";
  const num = e.speaker ? numbers.get(e.speaker) : undefined;
  return numbers.size >= 2 && num !== undefined ? `Собеседник ${num}` : "Собеседник";
}

export function transcriptCopyText(entries: CardEntry[]): string {
  const numbers = speakerNumbers(entries);
  const base = entries[0]?.ts_ms ?? 0;
  return entries.map((e) => `${speakerLabel(e, numbers)} · ${formatSince(e.ts_ms ?? 0, base)}\n${e.text}`).join("\n\n");
}

export const TURN_KINDS: Record<string, string> = {
  help: "Помощь",
  say: "Сказать",
  ask: "Спросить",
  recap: "Сводка",
  freeform: "Вопрос",
};

export const turnKind = (button: string) => TURN_KINDS[button] ?? "Ассистент";

export function chatCopyText(turns: StoredTurn[]): string {
  return turns
    .map((t) => `${t.question ? `${turnKind(t.button)} (вопрос): ${t.question}` : turnKind(t.button)}\n${t.response}`)
    .join("\n\n");
}

/// A turn's time since the meeting's base, or "" when it makes no sense.
export function turnTime(tsMs: number, baseMs: number): string {
  const s = (tsMs - baseMs) / 1000;
  if (!Number.isFinite(s) || s > 86_400) return "";
  return formatSince(tsMs, baseMs);
}

export const REGENERATE_CHIPS: { row: "Объём" | "Стиль" | "Порядок" | "Фокус"; id: string; label: string; phrase: string }[] = [
  { row: "Объём", id: "shorter", label: "Короче", phrase: "сделай короче, только самое важное" },
  { row: "Объём", id: "longer", label: "Подробнее", phrase: "разверни подробнее, каждый существенный момент отдельным пунктом" },
  { row: "Стиль", id: "formal", label: "Формальнее", phrase: "сделай тон более формальным, деловым" },
  { row: "Стиль", id: "simpler", label: "Проще", phrase: "объясни проще, без терминов" },
  { row: "Порядок", id: "topics", label: "По темам", phrase: "сгруппируй по темам, а не по порядку разговора" },
  { row: "Порядок", id: "chrono", label: "По ходу разговора", phrase: "изложи в хронологии разговора" },
  { row: "Фокус", id: "tasks", label: "Задачи и решения", phrase: "оставь только задачи и договорённости" },
  { row: "Фокус", id: "facts", label: "Цифры и факты", phrase: "выдели конкретику: цифры, суммы, сроки, названия — без обобщений" },
  { row: "Фокус", id: "risks", label: "Риски и вопросы", phrase: "подчеркни риски, разногласия и открытые вопросы" },
  { row: "Фокус", id: "mine", label: "Что делать мне", phrase: "отдельно выдели, что делать мне: мои задачи и следующие шаги" },
  { row: "Фокус", id: "quotes", label: "Цитаты собеседника", phrase: "добавь ключевые фразы собеседника дословно" },
];

/// Turns a chip on or off; within "Объём", "Стиль" and "Порядок" at most one is on.
export function toggleChip(on: Set<string>, id: string): Set<string> {
  const next = new Set(on);
  if (next.has(id)) {
    next.delete(id);
    return next;
  }
  const chip = REGENERATE_CHIPS.find((c) => c.id === id);
  if (!chip) return next;
  if (chip.row !== "Фокус") for (const c of REGENERATE_CHIPS) if (c.row === chip.row) next.delete(c.id);
  next.add(id);
  return next;
}

export function regenerateInstruction(text: string, on: Set<string>): string {
  return [text.trim(), ...REGENERATE_CHIPS.filter((c) => on.has(c.id)).map((c) => c.phrase)].filter((p) => p).join(". ");
}

/// A key that makes a repeated e-mail request the same request.
export function newIdempotencyKey(): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  } catch {
    // fall through
  }
  return `${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

/// After these failures the e-mail was certainly not sent, so the next press is a new request.
export function emailNeedsNewKey(text: string): boolean {
  return /http 502|email_delivery_failed/i.test(text);
}

/// The base for turn times: the first transcript entry's time when it is an absolute one.
export function chatBase(firstTs: number | undefined, startedAt: string | undefined): number {
  if (typeof firstTs === "number" && firstTs > 1e11) return firstTs;
  const t = startedAt ? Date.parse(startedAt) : NaN;
  return Number.isNaN(t) ? 0 : t;
}

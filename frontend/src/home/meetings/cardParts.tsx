// The meeting card's tab contents: the summary with in-place editing, the stored transcript with
// its filter, and the answers the assistant gave during the meeting.

import { Fragment, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { toast } from "sonner";
import { ChatMarkdown, type ParsedSummary, type StoredTurn, type SummaryTask } from "../../shared";
import { speakerLabel, speakerNumbers, turnKind, turnTime, type CardEntry } from "./cardText";
import { formatSince } from "../time";
import { cx, HoverHint, Icon } from "../homeUi";

export function EditableText({
  value,
  onCommit,
  className,
  label,
  as = "span",
  testId,
}: {
  value: string;
  onCommit: (text: string) => void;
  className?: string;
  /// The field's accessible name (a textbox without one cannot be told apart by a screen reader).
  label: string;
  as?: "span" | "p" | "div";
  testId?: string;
}) {
  const ref = useRef<HTMLElement | null>(null);
  const [editing, setEditing] = useState(false);
  const Tag = as;
  const begin = () => {
    if (editing) return;
    setEditing(true);
  };
  useLayoutEffect(() => {
    const el = ref.current;
    if (!editing || !el) return;
    el.focus();
    const sel = window.getSelection();
    if (sel) {
      const range = document.createRange();
      range.selectNodeContents(el);
      range.collapse(false);
      sel.removeAllRanges();
      sel.addRange(range);
    }
  }, [editing]);
  const finish = () => {
    const el = ref.current;
    setEditing(false);
    if (!el) return;
    const text = (el.innerText ?? "").trim();
    if (!text || text === value) {
      el.innerText = value;
      return;
    }
    onCommit(text);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (!editing && (e.key === "Enter" || e.key === "F2")) {
      e.preventDefault();
      begin();
    } else if (editing && e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      ref.current?.blur();
    } else if (editing && e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (ref.current) ref.current.innerText = value;
      ref.current?.blur();
    }
  };
  return (
    <Tag
      key={value}
      ref={ref as never}
      role="textbox"
      aria-label={label}
      aria-readonly={!editing}
      data-testid={testId}
      tabIndex={0}
      contentEditable={editing ? "plaintext-only" : false}
      suppressContentEditableWarning
      onClick={() => {
        if (!window.getSelection()?.toString()) begin();
      }}
      onKeyDown={onKeyDown}
      onBlur={() => editing && finish()}
      className={cx("tul-focus rounded-sm outline-none", editing ? "bg-muted/60 ring-1 ring-ring" : "cursor-text hover:bg-muted/50", className)}
    >
      {value}
    </Tag>
  );
}

function Heading({ children }: { children: ReactNode }) {
  return <h3 className="mt-5 mb-1.5 text-[15px] font-bold first:mt-0">{children}</h3>;
}

export function summaryIsEmpty(s: ParsedSummary): boolean {
  if (s.kind === "sections") return !s.sections.some((x) => x.items.length > 0);
  return !s.overview && !s.highlights.length && !s.discussed.length && !s.decisions.length && !s.tasks.length && !s.open_questions.length;
}

type Fixed = Extract<ParsedSummary, { kind: "fixed" }>;
type ListKey = "discussed" | "decisions" | "open_questions";

export function SummaryView({ summary, empty, onPatch }: { summary: ParsedSummary; empty: ReactNode; onPatch: (next: Fixed) => void }) {
  if (summaryIsEmpty(summary)) return <>{empty}</>;
  if (summary.kind === "sections")
    return (
      <div data-testid="summary">
        {summary.sections
          .filter((s) => s.items.length)
          .map((s, i) => (
            <Fragment key={i}>
              <Heading>{s.title}</Heading>
              <ul className="list-disc space-y-1 pl-5 text-[14px] leading-relaxed">
                {s.items.map((it, j) => (
                  <li key={j}>{it}</li>
                ))}
              </ul>
            </Fragment>
          ))}
      </div>
    );
  const s = summary;
  const list = (key: ListKey, title: string) =>
    s[key].length > 0 && (
      <>
        <Heading>{title}</Heading>
        <ul className="list-disc space-y-1 pl-5 text-[14px] leading-relaxed">
          {s[key].map((it, j) => (
            <li key={j}>
              <EditableText label={`${title}, пункт ${j + 1}`} value={it} onCommit={(t) => onPatch({ ...s, [key]: s[key].map((x, k) => (k === j ? t : x)) })} />
            </li>
          ))}
        </ul>
      </>
    );
  const setTask = (j: number, patch: Partial<SummaryTask>) => onPatch({ ...s, tasks: s.tasks.map((t, k) => (k === j ? { ...t, ...patch } : t)) });
  return (
    <div data-testid="summary" className="text-[14px] leading-relaxed">
      {s.overview && <EditableText as="p" label="Обзор встречи" value={s.overview} onCommit={(t) => onPatch({ ...s, overview: t })} className="block" />}
      {s.highlights.length > 0 && (
        <>
          <Heading>Главное</Heading>
          <EditableText as="p" label="Главное" value={s.highlights.join(" ")} onCommit={(t) => onPatch({ ...s, highlights: t ? [t] : [] })} className="block" />
        </>
      )}
      {list("discussed", "Обсудили")}
      {list("decisions", "Решения")}
      {s.tasks.length > 0 && (
        <>
          <Heading>Задачи</Heading>
          <ul className="space-y-1.5">
            {s.tasks.map((t, j) => (
              <li key={j} className="flex items-start gap-2">
                <button
                  type="button"
                  role="checkbox"
                  aria-checked={t.done}
                  aria-label={`Задача: ${t.text}`}
                  onClick={() => setTask(j, { done: !t.done })}
                  className={cx(
                    "tul-focus mt-1 inline-flex size-4 shrink-0 items-center justify-center rounded-full border",
                    t.done ? "border-success bg-success text-white" : "border-border",
                  )}
                >
                  {t.done && <Icon name="check" className="!text-[12px]" />}
                </button>
                <span className={cx(t.done && "text-muted-foreground line-through")}>
                  <EditableText label={`Задача ${j + 1}`} value={t.text} onCommit={(x) => setTask(j, { text: x })} />
                  {t.assignee && <span className="text-muted-foreground"> — {t.assignee}</span>}
                </span>
              </li>
            ))}
          </ul>
        </>
      )}
      {list("open_questions", "Открытые вопросы")}
    </div>
  );
}

function highlight(text: string, needle: string): ReactNode {
  if (!needle) return text;
  const out: ReactNode[] = [];
  const lower = text.toLowerCase();
  let at = 0;
  for (;;) {
    const i = lower.indexOf(needle, at);
    if (i < 0) break;
    if (i > at) out.push(text.slice(at, i));
    out.push(
      <mark key={i} className="home-mark">
        {text.slice(i, i + needle.length)}
      </mark>,
    );
    at = i + needle.length;
  }
  out.push(text.slice(at));
  return out;
}

async function copyText(text: string, ok: string, id?: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    toast.success(ok, id ? { id } : undefined);
    return true;
  } catch (e) {
    console.warn("[transcript] clipboard write failed:", e);
    toast.error("Не удалось скопировать", { id: "clipboard-error" });
    return false;
  }
}

function TranscriptRow({ e, label, time, filter }: { e: CardEntry; label: string; time: string; filter: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1200);
    return () => clearTimeout(t);
  }, [copied]);
  const mine = e.channel === "M";
  return (
    <div className={cx("group flex flex-col", mine ? "items-end" : "items-start")} data-testid="transcript-row">
      <div className="mb-1 flex items-center gap-1.5 text-[12px] text-muted-foreground">
        <span className={cx("font-semibold", mine && "text-accent-foreground")}>{label}</span>
        <span>·</span>
        <span className="tabular-nums">{time}</span>
        <HoverHint label={copied ? "Скопировано" : "Скопировать строку"} side="top">
          <button
            type="button"
            aria-label="Скопировать строку"
            onClick={async () => setCopied(await copyText(e.text, "Строка скопирована", "transcript-line-copied"))}
            className="tul-focus rounded p-0.5 opacity-0 group-hover:opacity-100 focus-visible:opacity-100"
          >
            <Icon name="content_copy" className="!text-[14px]" />
          </button>
        </HoverHint>
      </div>
      <div
        className={cx(
          "max-w-[88%] rounded-2xl px-3.5 py-2 text-[14px] leading-relaxed whitespace-pre-wrap",
          mine ? "home-gradient text-white" : "border border-border bg-muted",
        )}
      >
        {highlight(e.text, filter)}
      </div>
    </div>
  );
}

const PAGE = 60;

export function CardTranscriptView({ entries, query }: { entries: CardEntry[]; query: string }) {
  const filter = query.trim().toLowerCase();
  const visible = useMemo(() => (filter ? entries.filter((e) => e.text.toLowerCase().includes(filter)) : entries), [entries, filter]);
  const numbers = useMemo(() => speakerNumbers(entries), [entries]);
  const base = entries[0]?.ts_ms ?? 0;
  const [count, setCount] = useState(PAGE);
  const marker = useRef<HTMLDivElement>(null);
  const firstId = String(visible[0]?.id ?? "");
  useEffect(() => setCount(PAGE), [filter, visible.length, firstId]);
  useEffect(() => {
    const el = marker.current;
    if (!el) return;
    const io = new IntersectionObserver((items) => items.some((i) => i.isIntersecting) && setCount((c) => c + PAGE), { rootMargin: "800px" });
    io.observe(el);
    return () => io.disconnect();
  }, [count, visible.length]);
  if (entries.length === 0) return <p className="text-[14px] text-muted-foreground">В этой встрече ничего не записано.</p>;
  return (
    <div className="flex flex-col gap-4" data-testid="transcript">
      {visible.slice(0, count).map((e, i) => (
        <TranscriptRow key={String(e.id ?? i)} e={e} label={speakerLabel(e, numbers)} time={formatSince(e.ts_ms ?? 0, base)} filter={filter} />
      ))}
      {count < visible.length && <div ref={marker} className="h-px" />}
    </div>
  );
}

export function ChatView({ turns, base }: { turns: StoredTurn[]; base: number }) {
  if (turns.length === 0) return <p className="text-[14px] text-muted-foreground">В этой встрече чата не было.</p>;
  return (
    <div className="flex flex-col divide-y divide-border" data-testid="chat">
      {turns.map((t) => (
        <div key={t.id} className="flex flex-col gap-2 py-4 first:pt-0">
          {t.question && <div className="home-gradient max-w-[80%] self-end rounded-2xl px-3.5 py-2 text-[14px] text-white">{t.question}</div>}
          <div className="flex items-center gap-2 text-[12px] text-muted-foreground">
            <span className="inline-flex items-center gap-1 rounded-full bg-muted px-2 py-0.5 font-medium">
              <Icon name="auto_awesome" className="!text-[14px]" />
              {turnKind(t.button)}
            </span>
            <span className="tabular-nums">{turnTime(t.ts_ms, base)}</span>
          </div>
          <ChatMarkdown text={t.response} className="text-[14px]" />
        </div>
      ))}
    </div>
  );
}

export { copyText };

// The body of a meeting's card once its record is loaded: date and title, the summary, transcript
// and chat tabs with their actions, and the bar for a question about the meeting.
import * as Tabs from "@radix-ui/react-tabs";
import { Bars, cx, HoverHint, Icon } from "../homeUi";
import { formatMeetingDateLine } from "../time";
import { CardTranscriptView, ChatView, copyText, EditableText, SummaryView } from "./cardParts";
import type { Tab } from "./cardState";
import { chatBase, chatCopyText, summaryCopyText, transcriptCopyText } from "./cardText";
import { isTooShortForSummary, SUMMARY_MIN_WORDS } from "./summary";
import type { useMeetingCard } from "./useMeetingCard";

const TAB_LABELS: [Tab, string][] = [
  ["summary", "Сводка"],
  ["transcript", "Транскрипт"],
  ["chat", "Чат"],
];

function EmptySummaryText({ tooShort, failed, onRetry }: { tooShort: boolean; failed: boolean; onRetry: () => void }) {
  if (failed)
    return (
      <div className="text-[14px]" data-testid="summary-failed">
        <b>Не удалось сформировать сводку</b>
        <br />
        Транскрипт сохранён. Попробуйте ещё раз.
        <div>
          <button type="button" onClick={onRetry} className="tul-focus mt-3 h-8 rounded-md border border-border px-3 text-[13px] hover:bg-muted">
            Попробовать снова
          </button>
        </div>
      </div>
    );
  if (tooShort)
    return (
      <p className="text-[14px]" data-testid="summary-too-short">
        <b>Сводки нет.</b>
        <br />
        В записи меньше {SUMMARY_MIN_WORDS} слов — этого мало для содержательной сводки. Транскрипт сохранён.
      </p>
    );
  return <p className="text-[14px] text-muted-foreground">Сводка пока пустая — нажмите «Обновить», чтобы собрать её из транскрипта.</p>;
}

function RetryBlock({ text, onRetry }: { text: string; onRetry: () => void }) {
  return (
    <div className="text-[14px]">
      <p>{text}</p>
      <button type="button" onClick={onRetry} className="tul-focus mt-3 h-8 rounded-md border border-border px-3 text-[13px] hover:bg-muted">
        Попробовать снова
      </button>
    </div>
  );
}

export interface CardTabsProps {
  card: ReturnType<typeof useMeetingCard>;
  zone: string | null;
  /// The transcript's search text.
  query: string;
  onQueryChange: (q: string) => void;
  onEmail: () => void;
}

export function CardTabs({ card, zone, query, onQueryChange, onEmail }: CardTabsProps) {
  const { s } = card;
  const m = s.meeting;
  const detailsReady = s.detailsLoad === "ready";
  const tooShort = detailsReady && s.transcript.length > 0 && isTooShortForSummary(s.transcript);
  const emptyTooShort = detailsReady && isTooShortForSummary(s.transcript);
  const hideRegenerate = !s.summary && tooShort;
  const copyDisabled =
    s.activeTab === "summary" ? !s.summary : s.activeTab === "transcript" ? !(detailsReady && s.transcript.length > 0) : !(detailsReady && s.turns.length > 0);

  const copyTab = () => {
    let text = "";
    let ok = "";
    if (s.activeTab === "summary" && s.summary) [text, ok] = [summaryCopyText(s.summary), "Сводка скопирована"];
    if (s.activeTab === "transcript") [text, ok] = [transcriptCopyText(s.transcript), "Транскрипт скопирован"];
    if (s.activeTab === "chat") [text, ok] = [chatCopyText(s.turns), "Чат скопирован"];
    if (text) void copyText(text, ok);
  };

  return (
      <Tabs.Root value={s.activeTab} onValueChange={(v) => card.dispatch({ type: "setTab", tab: v as Tab })} activationMode="automatic">
        <p className="text-[13px] text-muted-foreground" data-testid="meeting-date">
          {m ? formatMeetingDateLine(m.started_at, m.duration_sec, zone) : ""}
        </p>
        <div className="mt-1 mb-4 min-h-[36px]">
          {card.titlePolling && (typeof m?.title !== "string" || !m.title.trim()) ? (
            <div role="status" aria-label="Готовим название" className="mt-1.5 h-7 w-1/2 animate-pulse rounded bg-muted" />
          ) : (
            // The heading stays a heading; the editable text box lives inside it.
            <h2 className="text-[25px] leading-tight font-extrabold">
              <EditableText testId="meeting-title" label="Название встречи" value={card.shownTitle} onCommit={(t) => void card.saveTitle(t)} className="block" />
            </h2>
          )}
        </div>
        <div className="flex flex-wrap items-center gap-2 border-b border-border">
          <Tabs.List aria-label="Разделы встречи" className="flex" loop>
            {TAB_LABELS.map(([v, label]) => (
              <Tabs.Trigger
                key={v}
                value={v}
                className="tul-focus -mb-px border-b-2 border-transparent px-3 py-2 text-[13px] font-medium text-muted-foreground data-[state=active]:border-primary data-[state=active]:text-foreground"
              >
                {label}
              </Tabs.Trigger>
            ))}
          </Tabs.List>
          <div className="ml-auto flex items-center gap-1 pb-1">
            <button type="button" onClick={() => onEmail()} className="tul-focus inline-flex h-8 items-center gap-1 rounded-md px-2 text-[13px] hover:bg-muted">
              <Icon name="mail" className="!text-[16px]" />
              Отправить на email
            </button>
            {s.activeTab === "summary" && !hideRegenerate && (
              <HoverHint label={s.remainingToday === 0 ? "Лимит обновлений сводки исчерпан (3 в день)" : "Перегенерировать сводку"} side="bottom">
                <button
                  type="button"
                  data-testid="regenerate"
                  aria-label={s.remainingToday === 0 ? "Обновить сводку, лимит 3 обновления в день исчерпан" : undefined}
                  disabled={s.summaryBusy || s.remainingToday === 0}
                  onClick={() => card.dispatch({ type: "setRegenerate", open: true })}
                  className="tul-focus inline-flex h-8 items-center gap-1 rounded-md px-2 text-[13px] hover:bg-muted disabled:opacity-50"
                >
                  <Icon name="refresh" className={cx("!text-[16px]", s.summaryBusy && "animate-spin")} />
                  Обновить
                </button>
              </HoverHint>
            )}
            <button type="button" disabled={copyDisabled} onClick={copyTab} className="tul-focus inline-flex h-8 items-center gap-1 rounded-md px-2 text-[13px] hover:bg-muted disabled:opacity-50">
              <Icon name="content_copy" className="!text-[16px]" />
              Копировать
            </button>
          </div>
        </div>
        {s.activeTab === "transcript" && detailsReady && s.transcript.length > 0 && (
          <div className="mt-3 flex items-center gap-2">
            <input
              type="search"
              aria-label="Поиск по транскрипту"
              placeholder="Поиск по транскрипту…"
              value={query}
              onChange={(e) => onQueryChange(e.target.value)}
              className="tul-focus h-8 w-64 rounded-lg border border-input bg-background px-2.5 text-[13px]"
            />
            {query.trim() && (
              <span className="text-[12px] text-muted-foreground" data-testid="transcript-matches">
                {(() => {
                  const q = query.trim().toLowerCase();
                  const n = s.transcript.filter((e) => e.text.toLowerCase().includes(q)).length;
                  return n ? `${n} найдено` : "не найдено";
                })()}
              </span>
            )}
          </div>
        )}
        <Tabs.Content value="summary" className="pt-5 outline-none">
          {(s.summaryBusy || s.detailsLoad === "loading") && !s.summary ? (
            <Bars label="Готовим сводку" widths={[40, 100, 88, 94, 60]} />
          ) : s.summary ? (
            <SummaryView
              summary={s.summary}
              onPatch={(next) => void card.patchSummary(next)}
              empty={<EmptySummaryText tooShort={emptyTooShort} failed={false} onRetry={() => void card.generate(true)} />}
            />
          ) : (
            <EmptySummaryText tooShort={tooShort} failed={s.summaryError} onRetry={() => void card.generate(true)} />
          )}
        </Tabs.Content>
        <Tabs.Content value="transcript" className="pt-5 outline-none">
          {s.detailsLoad === "loading" ? (
            <Bars label="Загрузка транскрипта" widths={[72, 100, 86, 94, 58]} />
          ) : s.detailsLoad === "error" ? (
            <RetryBlock text="Не удалось загрузить транскрипт." onRetry={card.retryDetails} />
          ) : (
            <CardTranscriptView entries={s.transcript} query={query} />
          )}
        </Tabs.Content>
        <Tabs.Content value="chat" className="pt-5 outline-none">
          {s.detailsLoad === "loading" ? (
            <Bars label="Загрузка чата" widths={[64, 90, 78]} />
          ) : s.detailsLoad === "error" ? (
            <RetryBlock text="Не удалось загрузить подсказки." onRetry={card.retryDetails} />
          ) : (
            <ChatView turns={s.turns} base={chatBase(s.transcript[0]?.ts_ms, m?.started_at)} />
          )}
        </Tabs.Content>
      </Tabs.Root>
  );
}

export interface AskBarProps {
  askText: string;
  setAskText: (t: string) => void;
  /// Whether questions were asked already: the field then opens their dialog instead.
  askHistory: boolean;
  onOpenAsk: () => void;
  submitAsk: () => void;
}

/// The field under the card for a question about the meeting.
export function AskBar({ askText, setAskText, askHistory, onOpenAsk, submitAsk }: AskBarProps) {
  return (
    <form
      aria-label="Вопрос о встрече"
      className="mx-auto flex h-[42px] max-w-[792px] items-center gap-2 rounded-full border border-input bg-muted pr-1 pl-4"
      onSubmit={(e) => {
        e.preventDefault();
        submitAsk();
      }}
    >
      <input
        aria-label="Спросить о встрече"
        data-testid="ask-input"
        placeholder="Спросить о встрече…"
        value={askText}
        onChange={(e) => setAskText(e.target.value)}
        onFocus={(e) => {
          if (askHistory) {
            e.currentTarget.blur();
            onOpenAsk();
          }
        }}
        className="min-w-0 flex-1 bg-transparent text-[14px] outline-none placeholder:text-muted-foreground"
      />
      <button
        type="submit"
        aria-label="Отправить вопрос"
        disabled={!askText.trim()}
        className="home-gradient tul-focus inline-flex size-8 items-center justify-center rounded-full text-white disabled:opacity-40"
      >
        <Icon name="arrow_upward" className="!text-[18px]" />
      </button>
    </form>
  );
}

// The overlay's body: top bar, notice and error lines, the two tabs with their panes and the action
// bar. It holds no meeting logic: values come in as properties, actions go out as callbacks.
import { memo, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { AnswerMarkdown } from "../shared/markdown/Markdown";
import { BUTTON_KINDS, kindMeta, type AnswerCard, type CoachKind } from "./coach";
import { formatClock, labelFor, visibleRows, type TranscriptRow } from "./transcript";
import { CopyButton, Icon, StickyScrollView, StreamingText, Tip, TipProvider, overlayRoot } from "./widgets";

export type OverlayView = "suggestions" | "transcript";

export interface OverlayPanelProps {
  running: boolean;
  muted: boolean;
  sysMuted: boolean;
  elapsedSec?: number;
  view: OverlayView;
  smart: boolean;
  alwaysOnTop: boolean;
  screenshots: boolean;
  stealth?: boolean;
  disableSuggestionsPin?: boolean;
  lines?: TranscriptRow[];
  suggestions?: AnswerCard[];
  activeAction?: CoachKind;
  busy?: boolean;
  /// The meeting is ending: the pill and the mute buttons no longer act.
  ending?: boolean;
  notice?: string;
  onNoticeAction?: () => void;
  error?: string | null;
  onErrorDismiss?: () => void;
  onMuteToggle: () => void;
  onSysMuteToggle: () => void;
  onRunToggle: () => void;
  onViewChange: (view: OverlayView) => void;
  onSmartChange: (v: boolean) => void;
  onAlwaysOnTop: (v: boolean) => void;
  onScreenshotsChange: (v: boolean) => void;
  onStealthChange: (v: boolean) => void;
  onAction: (kind: CoachKind) => void;
  onAsk: (text: string) => void;
  onSettings: () => void;
  onClearContext: () => void;
  onEndMeeting: () => void;
  onDragMouseDown: (e: MouseEvent) => void;
  onOpenApp?: () => void;
}

const stop = (e: MouseEvent) => e.stopPropagation();

export function OverlayPanel(p: OverlayPanelProps) {
  const [qsOpen, setQsOpen] = useState(false);
  const view = p.view;
  return (
    <TipProvider>
      <div className="tul-panel">
        <TopBar {...p} qsOpen={qsOpen} setQsOpen={setQsOpen} />
        {p.notice && (
          <div className="tul-notice" role="status" data-testid="overlay-notice" onMouseDown={stop}>
            <Icon name="info" />
            <span className="tul-notice-text">{p.notice}</span>
            {p.onNoticeAction && (
              <button type="button" className="tul-notice-btn" data-testid="notice-action" onClick={p.onNoticeAction}>
                Я здесь
              </button>
            )}
          </div>
        )}
        {p.error && (
          <div className="tul-error" role="alert" data-testid="overlay-error" onMouseDown={stop}>
            <span className="tul-error-text">{p.error}</span>
            {p.onErrorDismiss && (
              <button type="button" className="tul-error-close" aria-label="Закрыть сообщение об ошибке" onClick={p.onErrorDismiss}>
                ×
              </button>
            )}
          </div>
        )}
        <section className="tul-surface tul-main" aria-label="Ответы и транскрипт" onMouseDown={p.onDragMouseDown}>
          <ViewTabs view={view} onChange={p.onViewChange} />
          <div className="tul-panes">
            {VIEWS.map(({ view: v }) => (
              <div
                key={v}
                id={`tul-panel-${v}`}
                role="tabpanel"
                aria-labelledby={`tul-tab-${v}`}
                className={`tul-pane ${view === v ? "is-active" : ""}`}
                aria-hidden={view !== v}
                inert={view !== v}
              >
                <StickyScrollView
                  active={view === v}
                  initiallyStuckToBottom={!p.disableSuggestionsPin}
                  testId={v === "suggestions" ? "answers-pane" : "transcript-pane"}
                >
                  {v === "suggestions" ? (
                    <AnswerList cards={p.suggestions ?? []} pin={!p.disableSuggestionsPin} />
                  ) : (
                    <TranscriptView rows={p.lines ?? []} />
                  )}
                </StickyScrollView>
              </div>
            ))}
          </div>
        </section>
        <ActionBar {...p} />
      </div>
    </TipProvider>
  );
}

// ---- top bar -------------------------------------------------------------------------------

type TopBarProps = OverlayPanelProps & { qsOpen: boolean; setQsOpen: (v: boolean) => void };
// A new transcript frame changes only the panes: the bars keep their render.
const samePropsBut =
  <T extends object>(ignored: (keyof T)[]) =>
  (a: T, b: T) =>
    (Object.keys(a) as (keyof T)[]).every((k) => ignored.includes(k) || a[k] === b[k]) &&
    Object.keys(a).length === Object.keys(b).length;

const TopBar = memo(TopBarView, samePropsBut<TopBarProps>(["lines", "suggestions"]));
function TopBarView(p: TopBarProps) {
  const settingsBtn = useRef<HTMLButtonElement>(null);
  const runLabel = p.running ? "Поставить захват на паузу" : "Возобновить захват";
  const clock = formatClock(p.elapsedSec ?? 0);
  const micLabel = p.muted ? "Включить микрофон" : "Выключить микрофон";
  const sysLabel = p.sysMuted ? "Включить системный звук" : "Выключить системный звук";
  return (
    <header className="tul-surface tul-topbar" onMouseDown={p.onDragMouseDown}>
      <span className="tul-logo" aria-hidden="true" draggable={false}>
        <span className="tul-logo-mark">T</span>
        <span className="tul-logo-word">тулор</span>
      </span>
      <span className="tul-divider" />
      <Tip label={runLabel}>
        {/* The name starts with the time the pill shows, so a spoken "click 00:42" finds it. */}
        <button type="button" className="tul-pill" aria-label={`${clock}, ${runLabel}`} data-testid="overlay-timer" data-live={p.running} disabled={p.ending} onClick={p.onRunToggle}>
          <span className={`tul-dot ${p.running ? "is-live" : ""}`} />
          <span className="tul-time">{clock}</span>
        </button>
      </Tip>
      <div className="tul-group" role="group" aria-label="Источники звука">
        <Tip label={micLabel}>
          <button type="button" className={`tul-icon-btn ${p.muted ? "is-off" : ""}`} aria-label={micLabel} aria-pressed={p.muted} data-testid="overlay-mic" disabled={p.ending} onClick={p.onMuteToggle}>
            <Icon name={p.muted ? "mic_off" : "mic"} />
          </button>
        </Tip>
        <Tip label={sysLabel}>
          <button type="button" className={`tul-icon-btn ${p.sysMuted ? "is-off" : ""}`} aria-label={sysLabel} aria-pressed={p.sysMuted} data-testid="overlay-sys" disabled={p.ending} onClick={p.onSysMuteToggle}>
            <Icon name={p.sysMuted ? "volume_off" : "volume_up"} />
          </button>
        </Tip>
      </div>
      <span className="tul-spacer" />
      <div className="tul-group" role="group" aria-label="Приложение и настройки">
        {p.onOpenApp && (
          <Tip label="Открыть приложение">
            <button type="button" className="tul-icon-btn" aria-label="Открыть приложение" data-testid="overlay-open-app" onClick={p.onOpenApp}>
              <Icon name="open_in_new" />
            </button>
          </Tip>
        )}
        <Tip label="Настройки">
          <button
            ref={settingsBtn}
            type="button"
            className={`tul-icon-btn ${p.qsOpen ? "is-on" : ""}`}
            aria-label="Настройки"
            aria-haspopup="dialog"
            aria-expanded={p.qsOpen}
            data-testid="overlay-settings"
            onClick={() => p.setQsOpen(!p.qsOpen)}
          >
            <Icon name="tune" filled={p.qsOpen} />
          </button>
        </Tip>
      </div>
      <span className="tul-divider" />
      <Tip label="Завершить встречу — транскрипт и сводка сохранятся" align="end">
        <button type="button" className="tul-end" aria-label="Завершить встречу" data-testid="overlay-end" onClick={p.onEndMeeting}>
          <Icon name="stop_circle" />
          <span>Завершить</span>
        </button>
      </Tip>
      {p.qsOpen && <QuickSettingsPopover {...p} trigger={settingsBtn} onClose={() => p.setQsOpen(false)} />}
    </header>
  );
}

// ---- tabs ----------------------------------------------------------------------------------

const VIEWS: { view: OverlayView; label: string; icon: string }[] = [
  { view: "suggestions", label: "Чат", icon: "auto_awesome" },
  { view: "transcript", label: "Транскрипт", icon: "graphic_eq" },
];

function ViewTabs({ view, onChange }: { view: OverlayView; onChange: (v: OverlayView) => void }) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const go = (i: number) => {
    const next = VIEWS[(i + VIEWS.length) % VIEWS.length];
    onChange(next.view);
    refs.current[(i + VIEWS.length) % VIEWS.length]?.focus();
  };
  const onKey = (e: KeyboardEvent, i: number) => {
    const to = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: VIEWS.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    go(to);
  };
  return (
    <div className="tul-tabs" role="tablist" aria-label="Разделы оверлея">
      {VIEWS.map((v, i) => {
        const selected = v.view === view;
        return (
          <button
            key={v.view}
            ref={(el) => void (refs.current[i] = el)}
            type="button"
            role="tab"
            id={`tul-tab-${v.view}`}
            aria-controls={`tul-panel-${v.view}`}
            aria-selected={selected}
            tabIndex={selected ? 0 : -1}
            className={`tul-tab ${selected ? "is-selected" : ""}`}
            data-testid={`overlay-tab-${v.view}`}
            onClick={() => onChange(v.view)}
            onKeyDown={(e) => onKey(e, i)}
          >
            <Icon name={v.icon} filled={selected} />
            {v.label}
          </button>
        );
      })}
    </div>
  );
}

// ---- transcript ----------------------------------------------------------------------------

export function TranscriptView({ rows }: { rows: TranscriptRow[] }) {
  if (rows.length === 0)
    return (
      <div className="tul-empty" data-testid="transcript-empty">
        <Icon name="graphic_eq" />
        <p>
          Начните разговор, и здесь появится
          <br />
          живой транскрипт.
        </p>
      </div>
    );
  const { rows: shown, folded } = visibleRows(rows);
  return (
    <div className="tul-rows">
      {folded && <div className="tul-folded">ранние реплики свёрнуты · полностью — в карточке встречи</div>}
      {shown.map((r) => (
        <RowView key={r.id} row={r} />
      ))}
    </div>
  );
}

const sameRow = (a: { row: TranscriptRow }, b: { row: TranscriptRow }) =>
  a.row === b.row ||
  (a.row.text === b.row.text &&
    a.row.confirmedText === b.row.confirmedText &&
    a.row.partial === b.row.partial &&
    a.row.time === b.row.time &&
    a.row.speakerNo === b.row.speakerNo &&
    a.row.who === b.row.who);

// Rows are redrawn only when their own text, time or label changes.
const RowView = memo(function RowView({ row: r }: { row: TranscriptRow }) {
  const rest = r.partial && r.text.startsWith(r.confirmedText) ? r.text.slice(r.confirmedText.length) : undefined;
  return (
    <div className={`tul-row is-${r.who}`} data-testid="transcript-row" data-who={r.who} data-partial={r.partial}>
      <div className="tul-row-head">
        <span className="tul-row-who">{labelFor(r.who, r.speakerNo)}</span>
        <span aria-hidden="true">·</span>
        <span className="tul-row-time">{r.time}</span>
        <CopyButton text={r.text} />
      </div>
      <div className={`tul-bubble ${r.partial && rest === undefined ? "is-dim" : ""}`}>
        {rest === undefined ? (
          r.text
        ) : (
          <>
            {r.confirmedText}
            {rest && <span className="tul-provisional">{rest}</span>}
            {rest && <span className="tul-caret">▍</span>}
          </>
        )}
      </div>
    </div>
  );
}, sameRow);

// ---- answers -------------------------------------------------------------------------------

const AnswerList = memo(function AnswerList({ cards, pin }: { cards: AnswerCard[]; pin: boolean }) {
  if (cards.length === 0)
    return (
      <div className="tul-empty" data-testid="answers-empty">
        <Icon name="auto_awesome" />
        <p>Нажмите кнопку или задайте вопрос, и здесь появятся ответы.</p>
      </div>
    );
  return (
    <div className="tul-cards">
      {cards.map((c, i) => (
        <AnswerCardView key={c.id} card={c} anchor={pin && i === cards.length - 1} />
      ))}
      {pin && <div data-pin-spacer="" className="tul-pin-spacer" />}
    </div>
  );
});

function AnswerCardView({ card, anchor }: { card: AnswerCard; anchor: boolean }) {
  const meta = kindMeta(card.kind);
  const blank = card.body.trim() === "";
  return (
    <article
      className={`tul-card ${card.failed ? "is-failed" : ""}`}
      data-testid="answer-card"
      data-kind={card.kind}
      data-streaming={card.streaming}
      {...(anchor ? { "data-pin-anchor": "", "data-pin-key": card.id } : {})}
    >
      <div className="tul-card-head">
        <span className="tul-tag">
          <Icon name={meta.icon} filled />
          {meta.label}
        </span>
        <span className="tul-card-when">{card.when}</span>
        {card.smart && (
          <span className="tul-card-smart" title="Умнее">
            <Icon name="auto_awesome" />
          </span>
        )}
        <span className="tul-spacer" />
        {card.screenshot && <ScreenshotPreview image={card.screenshot} />}
        <CopyButton text={card.body} />
      </div>
      {card.kind === "freeform" && card.query && card.query.trim() !== "" && <div className="tul-card-query">{card.query}</div>}
      <div className="tul-card-body" data-testid="answer-body">
        {card.streaming && blank ? (
          <span className="tul-breathing" role="status" aria-label="Ждём ответ" />
        ) : card.streaming || card.fresh ? (
          <StreamingText text={card.body} />
        ) : (
          <AnswerMarkdown text={card.body} />
        )}
      </div>
    </article>
  );
}

function ScreenshotPreview({ image }: { image: string }) {
  const btn = useRef<HTMLButtonElement>(null);
  const [box, setBox] = useState<{ top: number; maxH: number } | null>(null);
  const show = () => {
    const r = btn.current?.getBoundingClientRect();
    if (!r) return;
    setBox({ top: r.bottom + 6, maxH: Math.max(140, window.innerHeight - r.bottom - 16) });
  };
  const hide = () => setBox(null);
  return (
    <>
      <button
        ref={btn}
        type="button"
        className="tul-icon-btn tul-small"
        aria-label="Превью скриншота"
        data-testid="screenshot-preview"
        onMouseEnter={show}
        onMouseLeave={hide}
        onFocus={show}
        onBlur={hide}
      >
        <Icon name="photo_camera" />
      </button>
      {box &&
        createPortal(
          <div className="tul-shot" style={{ top: box.top, maxHeight: box.maxH }}>
            <img alt="Скриншот" src={`data:image/jpeg;base64,${image}`} style={{ maxHeight: Math.max(120, box.maxH - 24) }} />
          </div>,
          overlayRoot("[Tip] .tul-root не найден — портал ушёл в document.body, токены .tul-* не разрешатся"),
        )}
    </>
  );
}

// ---- action bar ----------------------------------------------------------------------------

const ActionBar = memo(ActionBarView, samePropsBut<OverlayPanelProps>(["lines", "suggestions", "notice", "error", "elapsedSec"]));
function ActionBarView(p: OverlayPanelProps) {
  const [text, setText] = useState("");
  const area = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(72, el.scrollHeight)}px`;
  }, [text]);
  const send = () => {
    const t = text.trim();
    if (!t || p.busy) return;
    p.onAsk(t);
    setText("");
  };
  return (
    <footer className="tul-surface tul-actions" onMouseDown={p.onDragMouseDown}>
      <div className="tul-action-row">
        {BUTTON_KINDS.map((k) => {
          const meta = kindMeta(k);
          const on = p.view === "suggestions" && p.activeAction === k;
          return (
            <button
              key={k}
              type="button"
              className={`tul-action ${on ? "is-on" : ""}`}
              aria-pressed={on}
              disabled={p.busy}
              data-testid={`action-${k}`}
              onClick={() => p.onAction(k)}
            >
              <Icon name={meta.icon} filled={on} />
              <span>{meta.label}</span>
            </button>
          );
        })}
      </div>
      <div className="tul-ask">
        <textarea
          ref={area}
          rows={1}
          value={text}
          placeholder="Спросите что угодно…"
          aria-label="Спросите что угодно…"
          disabled={p.busy}
          data-testid="ask-input"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        <button type="button" className="tul-send" aria-label="Отправить" disabled={!text.trim() || p.busy} data-testid="ask-send" onClick={send}>
          <Icon name="send" />
        </button>
      </div>
    </footer>
  );
}

// ---- quick settings ------------------------------------------------------------------------

interface RowSpec {
  id: string;
  title: string;
  icon: string;
  description: string;
  help?: string;
  value?: boolean;
  onChange?: (v: boolean) => void;
  onClick?: () => void;
  danger?: boolean;
}

// Capture hiding under X11 keeps the windows out of the task bar and on every desktop; it cannot
// keep them out of a screen share, and the text says so.
const STEALTH_HELP =
  "Убирает окна ассистента из панели задач и показывает их на всех рабочих столах. В этой системе (X11) окно нельзя скрыть от демонстрации экрана: при показе всего экрана ассистент будет виден.";

function QuickSettingsPopover(p: OverlayPanelProps & { trigger: React.RefObject<HTMLButtonElement | null>; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const { onClose, trigger } = p;
  useEffect(() => {
    if (box.current && !box.current.contains(document.activeElement)) box.current.focus();
    const onKey = (e: globalThis.KeyboardEvent) => e.key === "Escape" && onClose();
    const onDown = (e: globalThis.MouseEvent) => {
      const t = e.target as Node;
      if (box.current?.contains(t) || trigger.current?.contains(t)) return;
      onClose();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onDown);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onDown);
    };
  }, [onClose, trigger]);

  const rows: RowSpec[] = [
    { id: "stealth", title: "Невидимка", icon: "visibility_off", description: "Скрыть из панели задач", help: STEALTH_HELP, value: p.stealth ?? true, onChange: p.onStealthChange },
    {
      id: "smart",
      title: "Умнее",
      icon: "auto_awesome",
      description: "Точнее, но дольше пауза",
      help: "Включает более вдумчивую модель — ответы точнее и продуманнее, но пауза перед началом ответа дольше на несколько секунд.",
      value: p.smart,
      onChange: p.onSmartChange,
    },
    {
      id: "on-top",
      title: "Поверх других окон",
      icon: "push_pin",
      description: "Окно не уходит за другие приложения при переключении",
      help: "Окно ассистента остаётся видимым над другими приложениями. Выключите, если оно закрывает то, с чем вы работаете.",
      value: p.alwaysOnTop,
      onChange: p.onAlwaysOnTop,
    },
    {
      id: "screenshots",
      title: "Использовать скриншоты",
      icon: "screenshot_monitor",
      description: "Снимки экрана как контекст",
      help: "Прикладывает снимок экрана к каждому запросу. Ассистент видит то же, что и вы, и может опираться на это в ответе. Ответ приходит чуть дольше — на захват и передачу картинки нужно время.",
      value: p.screenshots,
      onChange: p.onScreenshotsChange,
    },
    {
      id: "all-settings",
      title: "Все настройки",
      icon: "tune",
      description: "Полная панель параметров",
      onClick: () => {
        onClose();
        p.onSettings();
      },
    },
    {
      id: "clear",
      title: "Очистить встречу",
      icon: "delete_sweep",
      description: "Стереть чат и транскрипт",
      danger: true,
      onClick: () => {
        onClose();
        p.onClearContext();
      },
    },
  ];

  // Drawn at the overlay's root: inside the top bar, whose glass is its own stacking context, the
  // panes below would paint over it.
  return createPortal(
    <div
      ref={box}
      className="tul-qs-popover"
      role="dialog"
      aria-label="Быстрые настройки"
      tabIndex={-1}
      data-testid="qs-popover"
      onMouseDown={stop}
    >
      <div className="tul-qs-heading">Быстрые настройки</div>
      {rows.map((r) => (
        <QsRow key={r.id} row={r} busy={p.busy ?? false} />
      ))}
    </div>,
    overlayRoot("[QuickSettings] .tul-root not found — popover portaled to document.body"),
  );
}

function QsRow({ row, busy }: { row: RowSpec; busy: boolean }) {
  const isSwitch = row.onChange !== undefined;
  const flip = () => row.onChange?.(!row.value);
  const activate = () => (isSwitch ? flip() : row.onClick?.());
  return (
    <div
      className={`tul-qs-row ${row.danger ? "is-danger" : ""}`}
      data-testid={`qs-${row.id}`}
      role={isSwitch ? undefined : "button"}
      tabIndex={isSwitch ? undefined : 0}
      onClick={activate}
      onKeyDown={(e) => {
        if (!isSwitch && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          activate();
        }
      }}
    >
      <Icon name={row.icon} filled={isSwitch && row.value === true} className="tul-qs-icon" />
      <div className="tul-qs-text">
        <div className="tul-qs-title">
          {row.title}
          {row.help && <RowHelp text={row.help} />}
        </div>
        <div className="tul-qs-desc">{row.description}</div>
      </div>
      {isSwitch && (
        <button
          type="button"
          role="switch"
          aria-checked={row.value === true}
          aria-label={row.title}
          disabled={busy}
          className={`tul-switch ${row.value ? "is-on" : ""}`}
          data-testid={`qs-${row.id}-switch`}
          onClick={(e) => {
            e.stopPropagation();
            flip();
          }}
        >
          <span className="tul-switch-thumb" />
        </button>
      )}
    </div>
  );
}

function RowHelp({ text }: { text: string }) {
  const icon = useRef<HTMLSpanElement>(null);
  const [pos, setPos] = useState<{ top: number; left: number } | null>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(hideTimer.current), []);
  const show = () => {
    clearTimeout(hideTimer.current);
    const r = icon.current?.getBoundingClientRect();
    if (!r) return;
    const width = 320;
    const left = Math.min(Math.max(8, r.left + r.width / 2 - width / 2), Math.max(8, window.innerWidth - 8 - width));
    setPos({ top: r.bottom + 6, left });
  };
  const hide = () => {
    clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(() => setPos(null), 120);
  };
  return (
    <>
      <span
        ref={icon}
        className="tul-qs-help"
        tabIndex={0}
        role="img"
        aria-label={`Подсказка: ${text}`}
        onMouseEnter={show}
        onMouseLeave={hide}
        onFocus={show}
        onBlur={hide}
        onClick={(e) => e.stopPropagation()}
      >
        <Icon name="help" />
      </span>
      {pos &&
        createPortal(
          <div className="tul-qs-helpcard" style={{ top: pos.top, left: pos.left }} role="tooltip">
            {text}
          </div>,
          overlayRoot("[RowHelp] .tul-root not found — tooltip portaled to document.body, CSS vars won't resolve"),
        )}
    </>
  );
}

// ---- confirmation --------------------------------------------------------------------------

export function ConfirmDialog({
  kind,
  onCancel,
  onConfirm,
}: {
  kind: "end" | "clear";
  onCancel: () => void;
  onConfirm: () => void;
}): ReactNode {
  // Enter on the dialog as it opens must not end or wipe the meeting: the safe choice has focus.
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    cancelRef.current?.focus();
    const onKey = (e: globalThis.KeyboardEvent) => e.key === "Escape" && onCancel();
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onCancel]);
  const t =
    kind === "end"
      ? { title: "Завершить встречу?", text: "Транскрипт и сводка сохранятся — встречу можно продолжить из её карточки.", ok: "Завершить" }
      : { title: "Очистить чат и транскрипт?", text: "Контекст встречи будет удалён без возможности восстановления.", ok: "Очистить" };
  return (
    <div className="tul-backdrop" data-testid="confirm-backdrop" onMouseDown={(e) => e.stopPropagation()} onClick={onCancel}>
      <div
        className="tul-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="tul-dialog-title"
        aria-describedby="tul-dialog-text"
        data-testid={`confirm-${kind}`}
        onClick={(e) => e.stopPropagation()}
      >
        <h2 id="tul-dialog-title">{t.title}</h2>
        <p id="tul-dialog-text">{t.text}</p>
        <div className="tul-dialog-buttons">
          <button ref={cancelRef} type="button" className="tul-btn" data-testid="confirm-cancel" onClick={onCancel}>
            Отмена
          </button>
          <button type="button" className={`tul-btn ${kind === "end" ? "is-accent" : "is-danger"}`} data-testid="confirm-ok" onClick={onConfirm}>
            {t.ok}
          </button>
        </div>
      </div>
    </div>
  );
}

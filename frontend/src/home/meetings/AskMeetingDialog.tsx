// Questions about a finished meeting, typed or dictated. The dictated words show live under the
// input and are added to it when the dictation ends; a question can be cancelled, and the
// conversation copied.

import * as Dialog from "@radix-ui/react-dialog";
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { toast } from "sonner";
import { backendApi, ChatMarkdown, type AskDictationStatus, type TranscriptDelta } from "../../shared";
import { listTranscriptLines, mergeTranscriptDelta, newTranscriptMergeState, type TranscriptMergeState } from "../../overlay/transcript";
import { conversationText, dictationReducer, idleState } from "../dictation";
import { useUserTimeZone } from "../account";
import { errorText } from "../text";
import { formatAnswerTime } from "../time";
import { cx, Icon } from "../homeUi";

export interface AskMessage {
  id: number;
  role: "user" | "assistant";
  text: string;
  loading?: boolean;
  time?: string | null;
}

const mergedText = (state: TranscriptMergeState) =>
  listTranscriptLines(state)
    .map((l) => l.text)
    .join(" ");

export function AskMeetingDialog({
  meetingId,
  open,
  onOpenChange,
  initialQuestion,
  onInitialConsumed,
  onHistoryChange,
}: {
  meetingId: string;
  open: boolean;
  onOpenChange: (v: boolean) => void;
  initialQuestion: string | null;
  onInitialConsumed: () => void;
  onHistoryChange: (has: boolean) => void;
}) {
  const [messages, setMessages] = useState<AskMessage[]>([]);
  const [input, setInput] = useState("");
  const [asking, setAsking] = useState(false);
  const [copied, setCopied] = useState(false);
  const [captureRunning, setCaptureRunning] = useState(false);
  const [subscriptionsReady, setSubscriptionsReady] = useState(false);
  const [dictation, dispatch] = useReducer(dictationReducer, idleState(""));
  const dictating = useRef(false);
  const mergeState = useRef<TranscriptMergeState>(newTranscriptMergeState());
  const requestGeneration = useRef(0);
  const nextId = useRef(1);
  const alive = useRef(true);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const snapshotRef = useRef("");
  snapshotRef.current = dictation.snapshot;
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const zone = useRef<string | null>(null);
  zone.current = useUserTimeZone();

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const focusInput = () => setTimeout(() => inputRef.current?.focus(), 0);

  // Subscriptions while the dialog is open.
  useEffect(() => {
    if (!open) return;
    let gone = false;
    const stops: (() => unknown)[] = [];
    const keep = (p: Promise<() => unknown>, warn: string) =>
      p.then(
        (un) => {
          if (gone) void un();
          else stops.push(un);
          return true;
        },
        (e) => {
          console.warn(warn, e);
          return false;
        },
      );
    setSubscriptionsReady(false);
    backendApi.getStatus().then(
      (st) => !gone && setCaptureRunning(!!st?.running),
      (e) => console.warn("[ask-dictation] capture status failed:", e),
    );
    void keep(
      backendApi.onCaptureStatus((st) => !gone && setCaptureRunning(!!st?.running)),
      "[ask-dictation] capture status subscription failed:",
    );
    const delta = keep(
      backendApi.onAskDictationDelta((d: TranscriptDelta) => {
        if (gone || !dictating.current) return;
        // The page bridge and the merge describe the same frame; the merge tolerates missing flags.
        mergeState.current = mergeTranscriptDelta(mergeState.current, d as Parameters<typeof mergeTranscriptDelta>[1]);
        dispatch({ type: "preview", text: mergedText(mergeState.current) });
      }),
      "[ask-dictation] delta subscription failed:",
    );
    const status = keep(
      backendApi.onAskDictationStatus((st: AskDictationStatus) => {
        if (gone || !dictating.current) return;
        if (st.state === "listening") dispatch({ type: "started" });
        else if (st.state === "stopping") dispatch({ type: "stop-requested" });
        else if (st.state === "error") {
          dictating.current = false;
          dispatch({ type: "failed", error: st.error || "Не удалось распознать речь" });
          setInput(snapshotRef.current);
          focusInput();
        } else {
          dictating.current = false;
          const text = mergedText(mergeState.current);
          dispatch({ type: "completed", recognized: text });
          setInput(appendTo(snapshotRef.current, text));
          focusInput();
        }
      }),
      "[ask-dictation] status subscription failed:",
    );
    void Promise.all([delta, status]).then(([a, b]) => !gone && a && b && setSubscriptionsReady(true));
    return () => {
      gone = true;
      stops.forEach((un) => void un());
    };
  }, [open]);

  const endDictation = useCallback((warn: string) => {
    if (!dictating.current) return;
    dictating.current = false;
    backendApi.stopAskDictation().catch((e) => console.warn(warn, e));
    dispatch({ type: "cancelled" });
    setInput(snapshotRef.current);
  }, []);

  const cancelQuestion = useCallback(() => {
    requestGeneration.current++;
    setAsking(false);
    setMessages((ms) => ms.filter((m) => !m.loading));
  }, []);

  // A change of meeting ends what belonged to the old one.
  const lastMeeting = useRef(meetingId);
  useEffect(() => {
    if (lastMeeting.current === meetingId) return;
    lastMeeting.current = meetingId;
    endDictation("[ask-dictation] stop failed:");
    cancelQuestion();
    setMessages([]);
  }, [meetingId, endDictation, cancelQuestion]);

  useEffect(() => () => endDictation("[ask-dictation] unmount stop failed:"), [endDictation]);

  const ask = useCallback(
    async (raw: string) => {
      const text = raw.trim();
      if (!text || asking) return;
      setInput("");
      const userId = nextId.current++;
      const answerId = nextId.current++;
      setMessages((ms) => [...ms, { id: userId, role: "user", text }, { id: answerId, role: "assistant", text: "", loading: true }]);
      setAsking(true);
      const gen = ++requestGeneration.current;
      let patch: Partial<AskMessage>;
      try {
        const reply = (await backendApi.askMeeting(meetingId, text)) as { answer?: unknown; asked_at?: unknown };
        patch = { text: typeof reply?.answer === "string" ? reply.answer : "", time: formatAnswerTime(reply?.asked_at, zone.current), loading: false };
      } catch (e) {
        patch = { text: errorText(e, "Не удалось получить ответ"), loading: false };
      }
      if (!alive.current || gen !== requestGeneration.current) return;
      setMessages((ms) => ms.map((m) => (m.id === answerId ? { ...m, ...patch } : m)));
      setAsking(false);
    },
    [asking, meetingId],
  );

  // A question handed over by the card is asked once.
  useEffect(() => {
    if (!open) return;
    const q = initialQuestion?.trim();
    if (!q) return;
    onInitialConsumed();
    void ask(q);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, initialQuestion]);

  useEffect(() => onHistoryChange(messages.length > 0), [messages.length, onHistoryChange]);
  useEffect(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages]);

  const toggleMic = async () => {
    if (dictating.current) {
      dispatch({ type: "stop-requested" });
      try {
        await backendApi.stopAskDictation();
      } catch (e) {
        dictating.current = false;
        dispatch({ type: "failed", error: errorText(e, "Не удалось остановить диктовку") });
        setInput(snapshotRef.current);
      }
      return;
    }
    mergeState.current = newTranscriptMergeState();
    // The snapshot is the input at the moment dictation begins.
    snapshotRef.current = input;
    dispatch({ type: "started", snapshot: input });
    dictating.current = true;
    try {
      await backendApi.startAskDictation();
    } catch (e) {
      if (!dictating.current) return;
      dictating.current = false;
      dispatch({ type: "failed", error: errorText(e, "Не удалось запустить диктовку") });
      setInput(snapshotRef.current);
      focusInput();
    }
  };

  const close = (v: boolean) => {
    if (!v) {
      endDictation("[ask-dictation] stop failed:");
      cancelQuestion();
    }
    onOpenChange(v);
  };

  const copy = async () => {
    const text = conversationText(messages);
    if (!text) return;
    try {
      await navigator.clipboard.writeText(text);
      toast.success("Переписка скопирована", { id: "ask-copied" });
      setCopied(true);
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), 1500);
    } catch (e) {
      console.warn("[ask] clipboard write failed:", e);
      toast.error("Не удалось скопировать", { id: "clipboard-error" });
    }
  };

  const phase = dictation.phase;
  const locked = phase === "listening" || phase === "stopping";
  const isDictating = dictating.current;
  const micDisabled = (!isDictating && (asking || captureRunning)) || !subscriptionsReady || phase === "stopping";
  const showLine = phase === "listening" || phase === "stopping" || phase === "error";

  return (
    <Dialog.Root open={open} onOpenChange={close}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content
          data-testid="ask-dialog"
          aria-describedby={undefined}
          className="fixed top-1/2 left-1/2 z-50 flex max-h-[540px] w-[min(560px,92vw)] -translate-x-1/2 -translate-y-1/2 flex-col rounded-xl border border-border bg-popover text-popover-foreground shadow-xl"
        >
          <div className="flex items-center gap-2 border-b border-border px-4 py-3 pr-12">
            <Icon name="chat_bubble" className="!text-[18px] text-primary" />
            <Dialog.Title className="text-[15px] font-semibold">Спросить о встрече</Dialog.Title>
            {messages.some((m) => !m.loading) && (
              <button type="button" onClick={() => void copy()} className="tul-focus ml-auto inline-flex h-7 items-center gap-1 rounded-md px-2 text-[12px] hover:bg-muted">
                <Icon name={copied ? "check" : "content_copy"} className="!text-[14px]" />
                {copied ? "Скопировано" : "Копировать"}
              </button>
            )}
          </div>
          <div ref={listRef} aria-live="polite" className="flex min-h-[190px] flex-1 flex-col gap-3 overflow-y-auto px-4 py-3" data-testid="ask-messages">
            {messages.map((m) =>
              m.role === "user" ? (
                <div key={m.id} className="home-gradient max-w-[85%] self-end rounded-2xl px-3.5 py-2 text-[14px] text-white" data-testid="ask-question">
                  {m.text}
                </div>
              ) : m.loading ? (
                <div key={m.id} role="status" aria-label="Ждём ответ" className="flex w-full flex-col gap-2">
                  {[72, 88, 54].map((w) => (
                    <div key={w} className="h-3 animate-pulse rounded bg-muted" style={{ width: `${w}%` }} />
                  ))}
                </div>
              ) : (
                <div key={m.id} className="max-w-full" data-testid="ask-answer">
                  {m.time && <div className="mb-1 text-[11px] text-muted-foreground">{m.time}</div>}
                  <ChatMarkdown text={m.text} className="text-[14px]" />
                </div>
              ),
            )}
          </div>
          <div className="border-t border-border px-4 py-3">
            <div className="flex items-center gap-2">
              <input
                ref={inputRef}
                data-testid="ask-dialog-input"
                aria-label="Спросить ещё"
                placeholder="Спросить ещё…"
                value={input}
                readOnly={locked}
                onChange={(e) => setInput(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && !locked) {
                    e.preventDefault();
                    void ask(input);
                  }
                }}
                className="tul-focus h-9 min-w-0 flex-1 rounded-lg border border-input bg-background px-3 text-[14px]"
              />
              <button
                type="button"
                data-testid="ask-mic"
                aria-label={isDictating ? "Остановить диктовку" : "Начать диктовку"}
                aria-pressed={isDictating}
                disabled={micDisabled}
                onClick={() => void toggleMic()}
                className={cx(
                  "tul-focus inline-flex size-9 items-center justify-center rounded-lg border disabled:opacity-40",
                  isDictating ? "border-destructive/40 bg-destructive/10 text-destructive" : "border-border hover:bg-muted",
                )}
              >
                <Icon name={isDictating ? "stop" : "mic"} filled={isDictating} className="!text-[18px]" />
              </button>
              {asking ? (
                <button type="button" aria-label="Отменить вопрос" onClick={cancelQuestion} className="tul-focus inline-flex size-9 items-center justify-center rounded-lg border border-border hover:bg-muted">
                  <Icon name="close" className="!text-[18px]" />
                </button>
              ) : (
                <button
                  type="button"
                  aria-label="Отправить вопрос"
                  disabled={!input.trim() || locked}
                  onClick={() => void ask(input)}
                  className="home-gradient tul-focus inline-flex size-9 items-center justify-center rounded-lg text-white disabled:opacity-40"
                >
                  <Icon name="arrow_upward" className="!text-[18px]" />
                </button>
              )}
            </div>
            {showLine && (
              <p data-testid="dictation-line" className={cx("mt-2 text-[12px]", phase === "error" ? "text-destructive" : "text-muted-foreground")}>
                {phase === "error" ? dictation.error : dictation.preview || (phase === "stopping" ? "Завершаю распознавание…" : "Говорите…")}
              </p>
            )}
          </div>
          <Dialog.Close asChild>
            <button type="button" aria-label="Закрыть" className="tul-focus absolute top-3 right-3 rounded-md p-1 text-muted-foreground hover:bg-muted">
              <Icon name="close" className="!text-[18px]" />
            </button>
          </Dialog.Close>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function appendTo(snapshot: string, text: string): string {
  return dictationReducer(idleState(snapshot), { type: "completed", recognized: text }).snapshot;
}

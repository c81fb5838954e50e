// The page at "/meetings/:id": a finished meeting with its summary, transcript and the answers
// given during it; editing, regeneration, e-mail, resume and questions about the meeting.

import * as Tabs from "@radix-ui/react-tabs";
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { toast } from "sonner";
import {
  backendApi,
  parseSummary,
  type AssistantProfile,
  type MeetingRecord,
  type ParsedSummary,
  type StoredTranscriptEntry,
  type StoredTurn,
} from "../../shared";
import { useUserTimeZone } from "../account";
import { AskMeetingDialog } from "./AskMeetingDialog";
import { useAuth } from "../auth";
import { CardTranscriptView, ChatView, copyText, EditableText, SummaryView } from "./cardParts";
import { RegenerateSummaryDialog, SendByEmailDialog } from "./cardDialogs";
import { chatBase, chatCopyText, summaryCopyText, transcriptCopyText } from "./cardText";
import { useAlive, useRefreshOnReturn } from "../hooks";
import { RESUME_BLOCKED, useMeetingPermissions } from "../permissions";
import { useNavigate } from "../router";
import { isNotFound, isTooShortForSummary, isTransientSummaryFailure, summaryFailureToast, SUMMARY_MIN_WORDS } from "./summary";
import { pathSegment } from "../links";
import { errorText } from "../text";
import { formatMeetingDateLine } from "../time";
import { HomeTitleBar } from "../titleBar";
import { Bars, cx, HoverHint, Icon, StartButton } from "../homeUi";

export const MEETING_CAP_SECONDS = 10800;
const TITLE_POLL_MS = 2500;
const TITLE_POLL_MAX = 8;
const SUMMARY_RETRY_MS = 1500;

type Tab = "summary" | "transcript" | "chat";

interface CardState {
  meeting: MeetingRecord | null;
  summary: ParsedSummary | null;
  transcript: StoredTranscriptEntry[];
  turns: StoredTurn[];
  load: "loading" | "ready" | "error";
  detailsLoad: "loading" | "ready" | "error";
  loadError: string | null;
  activeTab: Tab;
  summaryBusy: boolean;
  summaryError: boolean;
  remainingToday: number | null;
  askOpen: boolean;
  regenerateOpen: boolean;
}

const initial: CardState = {
  meeting: null,
  summary: null,
  transcript: [],
  turns: [],
  load: "loading",
  detailsLoad: "loading",
  loadError: null,
  activeTab: "summary",
  summaryBusy: false,
  summaryError: false,
  remainingToday: null,
  askOpen: false,
  regenerateOpen: false,
};

type Action =
  | { type: "resetForLoad" }
  | { type: "meetingLoaded"; meeting: MeetingRecord; summary: ParsedSummary | null }
  | { type: "detailsLoaded"; transcript: StoredTranscriptEntry[]; turns: StoredTurn[] }
  | { type: "detailsError" }
  | { type: "detailsRetry" }
  | { type: "loadError"; error: string }
  | { type: "setTab"; tab: Tab }
  | { type: "summaryStart" }
  | { type: "summaryDone"; summary: ParsedSummary | null; remaining: number | null }
  | { type: "summaryFail" }
  | { type: "patchSummary"; summary: ParsedSummary }
  | { type: "setMeeting"; meeting: MeetingRecord }
  | { type: "setAsk"; open: boolean }
  | { type: "setRegenerate"; open: boolean };

export function cardReducer(s: CardState, a: Action): CardState {
  switch (a.type) {
    case "resetForLoad":
      return initial;
    case "meetingLoaded":
      return {
        ...s,
        meeting: a.meeting,
        summary: a.summary,
        load: "ready",
        loadError: null,
        remainingToday: typeof a.meeting.summary_remaining_today === "number" ? a.meeting.summary_remaining_today : s.remainingToday,
      };
    case "detailsLoaded":
      return { ...s, transcript: a.transcript, turns: a.turns, detailsLoad: "ready" };
    case "detailsError":
      return { ...s, detailsLoad: "error" };
    case "detailsRetry":
      return { ...s, detailsLoad: "loading" };
    case "loadError":
      return { ...s, load: "error", loadError: a.error };
    case "setTab":
      return { ...s, activeTab: a.tab };
    case "summaryStart":
      return { ...s, summaryBusy: true, summaryError: false };
    case "summaryDone":
      return { ...s, summaryBusy: false, summaryError: false, summary: a.summary, remainingToday: a.remaining };
    case "summaryFail":
      return { ...s, summaryBusy: false, summaryError: true };
    case "patchSummary":
      return { ...s, summary: a.summary, summaryError: false };
    case "setMeeting":
      return { ...s, meeting: a.meeting };
    case "setAsk":
      return { ...s, askOpen: a.open };
    case "setRegenerate":
      return { ...s, regenerateOpen: a.open };
  }
}

/// A regeneration's summary, given as a JSON text or as an object.
export function summaryFromReply(value: unknown): ParsedSummary | null {
  if (value == null) return null;
  return parseSummary({ summary: typeof value === "string" ? value : JSON.stringify(value) });
}

function rawText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : e && typeof e === "object" && "message" in e ? String((e as { message: unknown }).message) : "";
}

/// Whether a meeting is running now; only the newest read counts.
function useMeetingActive() {
  const [active, setActive] = useState(false);
  const seq = useRef(0);
  const refresh = useCallback(() => {
    const mine = ++seq.current;
    backendApi.meetingActive().then(
      (v) => mine === seq.current && setActive(!!v),
      (e) => console.warn("[meeting] meeting_active failed:", e),
    );
  }, []);
  useRefreshOnReturn(refresh);
  return { active, refresh };
}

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

export function MeetingCard({ id, navKey }: { id: string; navKey: number }) {
  const [s, dispatch] = useReducer(cardReducer, initial);
  // What the card shows now, for saves that answer after a newer edit.
  const shownRef = useRef(s);
  shownRef.current = s;
  const [resuming, setResuming] = useState(false);
  const resumingRef = useRef(false);
  const navigate = useNavigate();
  const zone = useUserTimeZone();
  const { user } = useAuth();
  const perms = useMeetingPermissions();
  const watcher = useMeetingActive();
  const alive = useAlive();
  const [titlePolling, setTitlePolling] = useState(false);
  const [emailOpen, setEmailOpen] = useState(false);
  const [askText, setAskText] = useState("");
  const [pendingQuestion, setPendingQuestion] = useState<string | null>(null);
  const [askHistory, setAskHistory] = useState(false);
  const [transcriptQuery, setTranscriptQuery] = useState("");
  const [profiles, setProfiles] = useState<AssistantProfile[]>([]);
  const activeProfileId = (profiles.find((p) => p.is_active) ?? profiles[0])?.id ?? null;
  const activeProfileRef = useRef(activeProfileId);
  activeProfileRef.current = activeProfileId;

  // One load of the route; everything started by an older load checks it and stops.
  const loadSeq = useRef(0);
  const autoSummaryDone = useRef(false);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const titlePollStop = useRef<() => void>(() => {});

  useEffect(() => {
    backendApi.listProfiles().then(
      (list) => alive.current && setProfiles(Array.isArray(list) ? list : []),
      () => {},
    );
  }, [alive]);

  const generate = useCallback(
    async (auto: boolean, instruction = "", profileId?: string | null, attempt = 0) => {
      const seq = loadSeq.current;
      if (!id) return;
      if (auto && attempt === 0 && retryTimer.current) {
        clearTimeout(retryTimer.current);
        retryTimer.current = null;
      }
      dispatch({ type: "summaryStart" });
      try {
        // Called through the proxy directly: the back end answers the summary as a JSON text,
        // which must be parsed, not replaced by an empty object.
        const reply = await backendApi.meetingsApiRequest<{ summary?: unknown; remaining_today?: unknown }>(
          "POST",
          `/api/meetings/${pathSegment(id)}/regenerate-summary`,
          { initial: auto, instruction, profile_id: profileId !== undefined ? profileId : activeProfileRef.current },
        );
        if (!alive.current || seq !== loadSeq.current) return;
        const remaining = typeof reply?.remaining_today === "number" ? reply.remaining_today : null;
        const summary = summaryFromReply(reply?.summary);
        dispatch({ type: "summaryDone", summary, remaining });
      } catch (e) {
        if (!alive.current || seq !== loadSeq.current) return;
        const text = errorText(e, "");
        if (auto && isTransientSummaryFailure(rawText(e), attempt)) {
          console.warn(`[meeting] auto-summary transient failure; retry ${attempt + 1}:`, text);
          retryTimer.current = setTimeout(() => {
            retryTimer.current = null;
            void generate(auto, instruction, profileId, attempt + 1);
          }, SUMMARY_RETRY_MS);
          return;
        }
        dispatch({ type: "summaryFail" });
        if (auto) console.warn("[meeting] auto-summary failed:", text);
        else toast.error(summaryFailureToast(text));
      }
    },
    [id, alive],
  );

  const loadDetails = useCallback(
    async (titleMissing: boolean, summaryMissing: boolean) => {
      const seq = loadSeq.current;
      try {
        const [transcript, turns] = await Promise.all([backendApi.getTranscript(id), backendApi.getTurns(id)]);
        if (!alive.current || seq !== loadSeq.current) return;
        dispatch({ type: "detailsLoaded", transcript, turns });
        const tooShort = isTooShortForSummary(transcript);
        if (titleMissing && tooShort) titlePollStop.current();
        if (summaryMissing && !tooShort && !autoSummaryDone.current) {
          autoSummaryDone.current = true;
          void generate(true);
        }
      } catch (e) {
        if (!alive.current || seq !== loadSeq.current) return;
        console.warn("[meeting] transcript/turns load failed:", e);
        dispatch({ type: "detailsError" });
      }
    },
    [id, alive, generate],
  );

  const startTitlePoll = useCallback(() => {
    const seq = loadSeq.current;
    let attempt = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let stopped = false;
    const stop = () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      if (alive.current && seq === loadSeq.current) setTitlePolling(false);
    };
    titlePollStop.current = stop;
    setTitlePolling(true);
    const tick = async () => {
      attempt++;
      try {
        const m = await backendApi.getMeeting(id);
        if (stopped || seq !== loadSeq.current || !alive.current) return;
        if (typeof m?.title === "string" && m.title.trim()) {
          dispatch({ type: "setMeeting", meeting: m });
          return stop();
        }
      } catch (e) {
        console.warn("[meeting] title-poll getMeeting failed, attempt", attempt, e);
      }
      if (stopped || seq !== loadSeq.current) return;
      if (attempt >= TITLE_POLL_MAX) return stop();
      timer = setTimeout(() => void tick(), TITLE_POLL_MS);
    };
    timer = setTimeout(() => void tick(), TITLE_POLL_MS);
  }, [id, alive]);

  useEffect(() => {
    const seq = ++loadSeq.current;
    autoSummaryDone.current = false;
    if (!id) {
      dispatch({ type: "loadError", error: "Встреча не указана" });
      return;
    }
    dispatch({ type: "resetForLoad" });
    setTranscriptQuery("");
    setAskText("");
    setPendingQuestion(null);
    setAskHistory(false);
    void (async () => {
      let meeting: MeetingRecord;
      try {
        meeting = await backendApi.getMeeting(id);
      } catch (e) {
        if (!alive.current || seq !== loadSeq.current) return;
        const text = errorText(e, "Не удалось загрузить встречу");
        if (isNotFound(text)) navigate("/", { replace: true });
        else dispatch({ type: "loadError", error: text });
        return;
      }
      if (!alive.current || seq !== loadSeq.current) return;
      const summary = parseSummary(meeting);
      dispatch({ type: "meetingLoaded", meeting, summary });
      const titleMissing = !(typeof meeting.title === "string" && meeting.title.trim());
      if (titleMissing) startTitlePoll();
      void loadDetails(titleMissing, summary === null);
    })();
    return () => {
      loadSeq.current++;
      titlePollStop.current();
      titlePollStop.current = () => {};
      setTitlePolling(false);
    };
  }, [id, navKey, alive, navigate, loadDetails, startTitlePoll]);

  // A change of the meeting cancels a pending summary retry.
  useEffect(
    () => () => {
      if (retryTimer.current) clearTimeout(retryTimer.current);
      retryTimer.current = null;
    },
    [id],
  );

  const m = s.meeting;
  const shownTitle = typeof m?.title === "string" && m.title.trim() ? m.title : "Без названия";
  const detailsReady = s.detailsLoad === "ready";
  const tooShort = detailsReady && s.transcript.length > 0 && isTooShortForSummary(s.transcript);
  const emptyTooShort = detailsReady && isTooShortForSummary(s.transcript);

  const saveTitle = async (text: string) => {
    if (!m || text === shownTitle) return;
    const old = m;
    const edited = { ...m, title: text };
    shownRef.current = { ...shownRef.current, meeting: edited };
    dispatch({ type: "setMeeting", meeting: edited });
    try {
      await backendApi.updateMeeting(id, { title: text });
      toast.success("Сохранено", { id: "meeting-saved", duration: 1500 });
    } catch (e) {
      console.error("[meeting] patch title:", e);
      // A newer edit (or a fresh record) shown meanwhile stays: only this edit is taken back.
      if (alive.current && shownRef.current.meeting === edited) dispatch({ type: "setMeeting", meeting: old });
      toast.error("Не удалось сохранить название");
    }
  };

  const patchSummary = async (next: ParsedSummary) => {
    if (next.kind !== "fixed") return;
    const old = shownRef.current.summary;
    shownRef.current = { ...shownRef.current, summary: next };
    dispatch({ type: "patchSummary", summary: next });
    const { kind: _kind, ...body } = next;
    try {
      await backendApi.updateMeeting(id, { summary: body });
      toast.success("Сохранено", { id: "meeting-saved", duration: 1500 });
    } catch (e) {
      console.error("[meeting] patch summary:", errorText(e, "PATCH failed"));
      // Every save sends the whole summary: a newer edit shown meanwhile carries this one and its
      // own save decides; only an edit still on screen is taken back.
      if (alive.current && old && shownRef.current.summary === next) dispatch({ type: "patchSummary", summary: old });
      toast.error("Не удалось сохранить сводку");
    }
  };

  const copyTab = () => {
    let text = "";
    let ok = "";
    if (s.activeTab === "summary" && s.summary) [text, ok] = [summaryCopyText(s.summary), "Сводка скопирована"];
    if (s.activeTab === "transcript") [text, ok] = [transcriptCopyText(s.transcript), "Транскрипт скопирован"];
    if (s.activeTab === "chat") [text, ok] = [chatCopyText(s.turns), "Чат скопирован"];
    if (text) void copyText(text, ok);
  };

  const duration = typeof m?.duration_sec === "number" ? m.duration_sec : 0;
  const atCap = duration >= MEETING_CAP_SECONDS;
  const resumeLabel = watcher.active ? "Идёт встреча" : "Продолжить";
  const resumeHint = atCap
    ? "180 минут, это максимум для одной встречи, лимит исчерпан"
    : watcher.active
      ? "Сначала завершите текущую встречу"
      : perms.missing
        ? RESUME_BLOCKED
        : "Запись продолжится с того же места";
  const resumeAria = atCap
    ? "Продолжить встречу, лимит 180 минут на одну встречу исчерпан"
    : watcher.active
      ? "Идёт встреча, сначала завершите текущую встречу"
      : perms.missing
        ? "Продолжить встречу, системный звук недоступен"
        : "Продолжить встречу";
  const resume = async () => {
    // One resume at a time: a second click must not open the overlay twice.
    if (!m || watcher.active || atCap || resumingRef.current) return;
    resumingRef.current = true;
    setResuming(true);
    try {
      const elapsed = Math.max(0, duration);
      const status = await perms.prepareForMeeting();
      if (!status.ready) {
        toast.error(RESUME_BLOCKED);
        return;
      }
      try {
        await backendApi.resumeMeeting(id);
        await backendApi.openOverlay(id, { elapsedSec: elapsed, capSeconds: Math.max(0, MEETING_CAP_SECONDS - elapsed) });
      } catch (e) {
        console.error("[meeting] resume:", e);
        toast.error(/завершите/i.test(errorText(e)) ? "Сначала завершите текущую встречу" : "Не удалось продолжить встречу");
      }
      watcher.refresh();
    } finally {
      resumingRef.current = false;
      if (alive.current) setResuming(false);
    }
  };

  const resumeButton = s.load === "ready" && m && (
    <HoverHint label={resumeHint} side="bottom" align="end">
      <StartButton
        testId="resume-meeting"
        label={resumeLabel}
        ariaLabel={resumeAria}
        disabled={watcher.active || atCap || perms.missing || resuming}
        busy={resuming}
        onClick={() => void resume()}
      />
    </HoverHint>
  );

  const hideRegenerate = !s.summary && tooShort;
  const copyDisabled =
    s.activeTab === "summary" ? !s.summary : s.activeTab === "transcript" ? !(detailsReady && s.transcript.length > 0) : !(detailsReady && s.turns.length > 0);

  const submitAsk = () => {
    const t = askText.trim();
    if (!t) return;
    setAskText("");
    setPendingQuestion(t);
    dispatch({ type: "setAsk", open: true });
  };

  let content;
  if (s.load === "loading")
    content = (
      <div role="status" aria-label="Загрузка встречи" className="flex flex-col gap-4">
        <div className="h-3 w-40 animate-pulse rounded bg-muted" />
        <div className="h-7 w-2/3 animate-pulse rounded bg-muted" />
        <div className="h-8 w-72 animate-pulse rounded bg-muted" />
        <Bars label="" widths={[40, 100, 88, 94, 60, 80]} />
      </div>
    );
  else if (s.load === "error")
    content = (
      <div className="py-16 text-center" data-testid="card-error">
        <p className="text-[15px] font-medium">Не удалось открыть встречу</p>
        <p className="mt-1 text-[12px] text-muted-foreground">{s.loadError ?? "Неизвестная ошибка"}</p>
      </div>
    );
  else
    content = (
      <Tabs.Root value={s.activeTab} onValueChange={(v) => dispatch({ type: "setTab", tab: v as Tab })} activationMode="automatic">
        <p className="text-[13px] text-muted-foreground" data-testid="meeting-date">
          {m ? formatMeetingDateLine(m.started_at, m.duration_sec, zone) : ""}
        </p>
        <div className="mt-1 mb-4 min-h-[36px]">
          {titlePolling && (typeof m?.title !== "string" || !m.title.trim()) ? (
            <div role="status" aria-label="Готовим название" className="mt-1.5 h-7 w-1/2 animate-pulse rounded bg-muted" />
          ) : (
            // The heading stays a heading; the editable text box lives inside it.
            <h2 className="text-[25px] leading-tight font-extrabold">
              <EditableText testId="meeting-title" label="Название встречи" value={shownTitle} onCommit={(t) => void saveTitle(t)} className="block" />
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
            <button type="button" onClick={() => setEmailOpen(true)} className="tul-focus inline-flex h-8 items-center gap-1 rounded-md px-2 text-[13px] hover:bg-muted">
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
                  onClick={() => dispatch({ type: "setRegenerate", open: true })}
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
              value={transcriptQuery}
              onChange={(e) => setTranscriptQuery(e.target.value)}
              className="tul-focus h-8 w-64 rounded-lg border border-input bg-background px-2.5 text-[13px]"
            />
            {transcriptQuery.trim() && (
              <span className="text-[12px] text-muted-foreground" data-testid="transcript-matches">
                {(() => {
                  const q = transcriptQuery.trim().toLowerCase();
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
              onPatch={(next) => void patchSummary(next)}
              empty={<EmptySummaryText tooShort={emptyTooShort} failed={false} onRetry={() => void generate(true)} />}
            />
          ) : (
            <EmptySummaryText tooShort={tooShort} failed={s.summaryError} onRetry={() => void generate(true)} />
          )}
        </Tabs.Content>
        <Tabs.Content value="transcript" className="pt-5 outline-none">
          {s.detailsLoad === "loading" ? (
            <Bars label="Загрузка транскрипта" widths={[72, 100, 86, 94, 58]} />
          ) : s.detailsLoad === "error" ? (
            <RetryBlock text="Не удалось загрузить транскрипт." onRetry={() => (dispatch({ type: "detailsRetry" }), void loadDetails(!m?.title?.trim(), !s.summary))} />
          ) : (
            <CardTranscriptView entries={s.transcript} query={transcriptQuery} />
          )}
        </Tabs.Content>
        <Tabs.Content value="chat" className="pt-5 outline-none">
          {s.detailsLoad === "loading" ? (
            <Bars label="Загрузка чата" widths={[64, 90, 78]} />
          ) : s.detailsLoad === "error" ? (
            <RetryBlock text="Не удалось загрузить подсказки." onRetry={() => (dispatch({ type: "detailsRetry" }), void loadDetails(!m?.title?.trim(), !s.summary))} />
          ) : (
            <ChatView turns={s.turns} base={chatBase(s.transcript[0]?.ts_ms, m?.started_at)} />
          )}
        </Tabs.Content>
      </Tabs.Root>
    );

  return (
    <div className="flex h-screen flex-col" data-testid="meeting-card">
      <HomeTitleBar title="Встреча" primaryAction={resumeButton || undefined} />
      <main className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto max-w-[792px] px-8 py-6">{content}</div>
      </main>
      {s.load === "ready" && (
        <div className="shrink-0 border-t border-border bg-background px-8 py-3">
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
                  dispatch({ type: "setAsk", open: true });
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
        </div>
      )}
      <AskMeetingDialog
        meetingId={id}
        open={s.askOpen}
        onOpenChange={(v) => dispatch({ type: "setAsk", open: v })}
        initialQuestion={pendingQuestion}
        onInitialConsumed={() => setPendingQuestion(null)}
        onHistoryChange={setAskHistory}
      />
      <RegenerateSummaryDialog
        open={s.regenerateOpen}
        onOpenChange={(v) => dispatch({ type: "setRegenerate", open: v })}
        busy={s.summaryBusy}
        profiles={profiles}
        activeProfileId={activeProfileId}
        onSubmit={(instruction, profileId) => {
          dispatch({ type: "setRegenerate", open: false });
          void generate(false, instruction, profileId);
        }}
      />
      <SendByEmailDialog
        meetingId={id}
        open={emailOpen}
        onOpenChange={setEmailOpen}
        accountEmail={typeof user?.email === "string" ? user.email : ""}
        exists={{ summary: !!s.summary, transcript: detailsReady && s.transcript.length > 0, chat: detailsReady && s.turns.length > 0 }}
      />
    </div>
  );
}

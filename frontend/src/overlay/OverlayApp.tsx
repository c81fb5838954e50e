// The overlay page's root: the meeting lifecycle (start and resume, timer, pause, mutes, notices,
// silence watchdog, device switch, end, clear, placement, drag and resize), the AI answers and the
// quick settings, drawn by OverlayPanel.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent, type PointerEvent } from "react";
import { backendApi } from "../shared/backendApi";
import { getCurrentWindow } from "../shared/bridge";
import { reportWarning } from "../shared/crashReports";
import type { QuickSettings } from "../shared/types";
import {
  answerCards,
  chatHistory,
  entriesFromTurns,
  entriesReducer,
  newEntryId,
  priorTranscriptText,
  raceScreenshot,
  revealCount,
  streamCoach,
  type ChatEntry,
  type CoachKind,
  type EntryAction,
  type StoredTurn,
} from "./coach";
import {
  FINISH_FAILED_TEXT,
  IDLE_STATUS,
  SwitchRunner,
  WATCHDOG_PERIOD_MS,
  finishWithRetries,
  isLive,
  muteErrorText,
  noticeText,
  remainingBudget,
  resizeLimits,
  resizeTo,
  silenceVerdict,
  startPoint,
  topCenter,
  type CaptureStatus,
  type DevicePair,
  type Edge,
  type Monitor,
  type ResizeBase,
  type ResumeCtx,
} from "./lifecycle";
import { ConfirmDialog, OverlayPanel, type OverlayView } from "./OverlayPanel";
import {
  ALL_FIELDS,
  OTHER_WINDOW_FIELDS,
  diffPatch,
  fullPatch,
  initialPrefs,
  mergeStored,
  prefsFromRecord,
  readRetryDelay,
  type Prefs,
  type QuickSettingsRecord,
} from "./prefs";
import {
  MAX_ROWS,
  NO_PAUSES,
  listRecentLines,
  mergeTranscriptDelta,
  newTranscriptMergeState,
  pauseBegin,
  pauseEnd,
  priorRows,
  transcriptRows,
  transcriptText,
  utteranceInProgress,
  type PauseIntervals,
  type StoredTranscriptEntry,
  type TranscriptDelta,
  type TranscriptMergeState,
  type TranscriptRow,
} from "./transcript";

const win = getCurrentWindow();
const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
const FINISH_NOTICE_MS = 4000;
const SCREENSHOT_NOTICE_MS = 5000;

async function positionTopCenter(): Promise<void> {
  try {
    const monitor = (await win.currentMonitor()) as Monitor | null;
    if (!monitor) return;
    const outer = await win.outerSize();
    await win.setPosition(topCenter(monitor, outer));
  } catch (e) {
    console.warn("positionTopCenter failed:", e);
  }
}

// Not a drag area: controls, the popover, and anything inside a scroll pane but its placeholder.
const NO_DRAG = "button, input, textarea, select, a, [role=tab], [role=switch], .tul-copy, .tul-to-end, .tul-qs-popover, [data-no-drag]";

function isDragArea(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return true;
  if (target.closest(NO_DRAG)) return false;
  if (target.closest(".tul-scroll") && !target.closest(".tul-empty")) return false;
  return true;
}

/// A callback whose identity never changes and that always runs the latest render's function, so
/// that memoised parts of the panel are not redrawn for a new closure.
function useStable<A extends unknown[], R>(fn: (...a: A) => R): (...a: A) => R {
  const ref = useRef(fn);
  ref.current = fn;
  return useCallback((...a: A) => ref.current(...a), []);
}

function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

export function OverlayApp() {
  // ---- capture status, transcript, timer
  const [status, setStatusState] = useState<CaptureStatus>(IDLE_STATUS);
  const statusRef = useLatest(status);
  const setStatus = useCallback((s: CaptureStatus) => {
    statusRef.current = s;
    setStatusState(s);
  }, [statusRef]);
  const setError = useCallback((error: string | null) => setStatus({ ...statusRef.current, error }), [setStatus, statusRef]);

  const tsRef = useRef<TranscriptMergeState>(newTranscriptMergeState());
  const [ts, setTs] = useState(tsRef.current);
  const pausesRef = useRef<PauseIntervals>(NO_PAUSES);
  const [pauses, setPauses] = useState<PauseIntervals>(NO_PAUSES);
  const newTranscript = useCallback(() => {
    tsRef.current = newTranscriptMergeState();
    setTs(tsRef.current);
    // A state made while capture is live counts from now; otherwise from when capture first runs.
    pausesRef.current = isLive(statusRef.current) ? { ...NO_PAUSES, hasRun: true } : NO_PAUSES;
    setPauses(pausesRef.current);
  }, [statusRef]);

  const [elapsedSec, setElapsedState] = useState(0);
  const elapsedRef = useLatest(elapsedSec);
  const setElapsed = (n: number) => {
    elapsedRef.current = n;
    setElapsedState(n);
  };
  const capDeadline = useRef<number | undefined>(undefined);

  const [muted, setMutedState] = useState(false);
  const [sysMuted, setSysMutedState] = useState(false);
  const mutedRef = useLatest(muted);
  const sysMutedRef = useLatest(sysMuted);
  const setMuted = (v: boolean) => ((mutedRef.current = v), setMutedState(v));
  const setSysMuted = (v: boolean) => ((sysMutedRef.current = v), setSysMutedState(v));

  const lastActivity = useRef(Date.now());
  const [silenceWarning, setSilenceWarning] = useState(false);
  const [transient, setTransient] = useState<string | undefined>(undefined);
  const transientTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const showTransient = (text: string | undefined, ms?: number) => {
    clearTimeout(transientTimer.current);
    setTransient(text);
    if (text && ms) transientTimer.current = setTimeout(() => setTransient(undefined), ms);
  };

  const ending = useRef(false);
  const [endingShown, setEndingShown] = useState(false);
  const generation = useRef(0);
  const priorText = useRef("");
  const [prior, setPrior] = useState<TranscriptRow[]>([]);
  const [confirm, setConfirm] = useState<"end" | "clear" | null>(null);
  const [view, setView] = useState<OverlayView>("suggestions");

  // ---- answers
  const entriesRef = useRef<ChatEntry[]>([]);
  const [entries, setEntries] = useState<ChatEntry[]>([]);
  const dispatch = (a: EntryAction) => {
    const next = entriesReducer(entriesRef.current, a);
    if (next !== entriesRef.current) {
      entriesRef.current = next;
      setEntries(next);
    }
  };
  const [busy, setBusy] = useState(false);
  const [activeAction, setActiveAction] = useState<CoachKind | undefined>(undefined);
  const request = useRef<AbortController | null>(null);
  const profile = useRef<{ id: string; prompt: string | null } | null>(null);

  // ---- preferences
  const [prefs, setPrefsState] = useState<Prefs>(() => initialPrefs(typeof localStorage === "undefined" ? undefined : localStorage));
  const prefsRef = useLatest(prefs);
  const setPrefs = (f: (p: Prefs) => Prefs) => {
    prefsRef.current = f(prefsRef.current);
    setPrefsState(prefsRef.current);
  };
  const autosave = useRef({
    enabled: false,
    baseline: prefs,
    inFlight: [] as QuickSettingsRecord[],
    timer: undefined as ReturnType<typeof setTimeout> | undefined,
  });
  const knownNames = useRef({ mic: prefs.micName, loopback: prefs.loopbackName });
  const [stealth, setStealthState] = useState<boolean | undefined>(undefined);
  const stealthRef = useLatest(stealth);

  // ---- shared helpers
  const cancelAnswer = () => {
    request.current?.abort();
    request.current = null;
  };
  const resetAnswers = () => {
    cancelAnswer();
    setBusy(false);
    setActiveAction(undefined);
    dispatch({ type: "clear" });
  };

  /// Sends the buttons' mute states again: starting capture clears the application's mute flags.
  /// A state that cannot be sent is shown as the application has it (unmuted) with the error.
  const reapplyMutes = async () => {
    const [mic, sys] = await Promise.allSettled([
      backendApi.setMicMuted(mutedRef.current),
      backendApi.setLoopbackMuted(sysMutedRef.current),
    ]);
    const errors: string[] = [];
    if (mic.status === "rejected") {
      errors.push(muteErrorText("mic", mutedRef.current, errText(mic.reason)));
      setMuted(false);
    }
    if (sys.status === "rejected") {
      errors.push(muteErrorText("sys", sysMutedRef.current, errText(sys.reason)));
      setSysMuted(false);
    }
    if (errors.length) setError(errors.join("\n"));
  };

  const startCapture = async (capSeconds: number | null) => {
    const p = prefsRef.current;
    setStatus(await backendApi.startCapture({ micName: p.micName, loopbackName: p.loopbackName, capSeconds }));
    await reapplyMutes();
  };

  // ---- start and resume
  const loadHistory = async (gen: number) => {
    try {
      const id = await backendApi.currentMeetingId();
      if (!id) return;
      const [turns, transcript] = await Promise.all([backendApi.getTurns(id), backendApi.getTranscript(id)]);
      if (generation.current !== gen) return;
      const stored = (transcript ?? []) as unknown as StoredTranscriptEntry[];
      if (entriesRef.current.length === 0)
        dispatch({ type: "replace", entries: entriesFromTurns((turns ?? []) as StoredTurn[], stored[0]?.ts_ms) });
      priorText.current = priorTranscriptText(stored);
      setPrior(priorRows(stored));
    } catch (e) {
      console.warn("[resume] сев истории не удался (продолжаем без неё):", e);
      reportWarning("[resume] history load failed", { area: "resume" });
    }
  };

  const startMeeting = async (ctx: ResumeCtx) => {
    resetAnswers();
    newTranscript();
    const start = startPoint(ctx);
    setElapsed(start.elapsedSec);
    capDeadline.current = start.capDeadline;
    priorText.current = "";
    setPrior([]);
    const gen = ++generation.current;
    setMuted(false);
    setSysMuted(false);
    if ((ctx.elapsedSec ?? 0) > 0) void loadHistory(gen);
    try {
      await startCapture(ctx.capSeconds ?? null);
    } catch (e) {
      setError(errText(e));
    }
  };
  const startMeetingRef = useLatest(startMeeting);

  // ---- end and clear
  const endMeeting = async () => {
    if (ending.current) return;
    ending.current = true;
    setEndingShown(true);
    const duration = elapsedRef.current;
    try {
      try {
        setStatus(await backendApi.stopCapture());
      } catch (e) {
        console.error("[overlay] stopCapture on end:", e);
      }
      const finished = await finishWithRetries(() => backendApi.finishCurrentMeeting(duration));
      resetAnswers();
      newTranscript();
      setElapsed(0);
      capDeadline.current = undefined;
      priorText.current = "";
      setPrior([]);
      if (!finished) {
        // The user must not think the meeting was closed on the server: say so before hiding.
        setError(FINISH_FAILED_TEXT);
        await new Promise((r) => setTimeout(r, FINISH_NOTICE_MS));
      }
      await backendApi.closeOverlayWindow();
    } finally {
      ending.current = false;
      setEndingShown(false);
    }
  };
  const endMeetingRef = useLatest(endMeeting);

  const clearMeeting = async () => {
    resetAnswers();
    priorText.current = "";
    setPrior([]);
    newTranscript();
    setElapsed(0);
    generation.current++;
    if (statusRef.current.running) {
      try {
        setStatus(await backendApi.stopCapture());
      } catch (e) {
        setError(`Не удалось остановить захват: ${errText(e)}`);
      }
    }
    win.setSize({ width: 560, height: 400 }).catch(() => undefined);
  };

  // ---- pill and mutes
  // While a meeting ends, capture must not start again under it or change its mutes.
  const onRunToggle = async () => {
    if (ending.current) return;
    const s = statusRef.current;
    try {
      if (isLive(s)) {
        cancelAnswer();
        setBusy(false);
        setActiveAction(undefined);
        setStatus(await backendApi.pauseCapture());
      } else if (s.running) {
        setStatus(await backendApi.resumeCapture());
      } else {
        await startCapture(remainingBudget(capDeadline.current, elapsedRef.current));
      }
    } catch (e) {
      setError(errText(e));
    }
  };

  const toggleMute = async (which: "mic" | "sys") => {
    if (ending.current) return;
    const next = which === "mic" ? !mutedRef.current : !sysMutedRef.current;
    (which === "mic" ? setMuted : setSysMuted)(next);
    try {
      await (which === "mic" ? backendApi.setMicMuted(next) : backendApi.setLoopbackMuted(next));
    } catch (e) {
      // The application kept its state: the button shows it again.
      (which === "mic" ? setMuted : setSysMuted)(!next);
      setError(muteErrorText(which, next, errText(e)));
    }
  };

  // ---- device switch
  const switcher = useMemo(
    () =>
      new SwitchRunner(async (pair: DevicePair) => {
        if (!statusRef.current.running) return;
        showTransient("Переключаю звук…");
        try {
          setStatus(await backendApi.stopCapture());
          setStatus(
            await backendApi.startCapture({
              micName: pair.mic,
              loopbackName: pair.loopback,
              capSeconds: remainingBudget(capDeadline.current, elapsedRef.current),
            }),
          );
          await reapplyMutes();
        } catch (e) {
          setError(`Не удалось переключить аудиоустройство: ${errText(e)}`);
        } finally {
          showTransient(undefined);
        }
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  // ---- mount: status, events, start, placement, settings, profile
  useEffect(() => {
    let alive = true;
    const offs: (() => Promise<void>)[] = [];
    const keep = (p: Promise<() => Promise<void>>) =>
      p.then(
        (off) => (alive ? void offs.push(off) : void off()),
        () => undefined,
      );

    backendApi.getStatus().then((s) => alive && setStatus(s), () => undefined);
    keep(backendApi.onCaptureStatus((s) => setStatus(s)));
    keep(
      backendApi.onTranscriptDelta((d) => {
        const delta = d as unknown as TranscriptDelta;
        if (delta.error_code === undefined && Array.isArray(delta.tokens) && delta.tokens.length > 0) lastActivity.current = Date.now();
        tsRef.current = mergeTranscriptDelta(tsRef.current, delta);
        setTs(tsRef.current);
      }),
    );
    const takeAndStart = async () => {
      const ctx = await backendApi.takePendingAutostart();
      if (ctx && alive) await startMeetingRef.current(ctx);
    };
    backendApi
      .onStartMeeting(takeAndStart)
      .then(
        (off) => (alive ? void offs.push(off) : void off()),
        () => undefined,
      )
      // A start recorded before the page listened is not lost.
      .then(() => takeAndStart().catch((e) => console.error("[overlay] start-meeting handler:", e)));
    void positionTopCenter();

    // Quick settings: read until it succeeds, migrate an older page's values when nothing is stored.
    // Changes the user makes meanwhile are kept and written; a stored record never overwrites them.
    const as = autosave.current;
    const saveState = () => ({ current: prefsRef.current, baseline: as.baseline, inFlight: as.inFlight });
    let readFailures = 0;
    let readRetry: ReturnType<typeof setTimeout> | undefined;
    const readQuickSettings = () => {
      const askedWith = as.baseline;
      return backendApi.getQuickSettings().then(
        async (record) => {
          if (!alive) return;
          if (record) {
            const stored = prefsFromRecord(record as QuickSettingsRecord);
            const { current, baseline } = mergeStored(saveState(), stored, ALL_FIELDS, askedWith);
            as.baseline = baseline;
            as.enabled = true;
            setPrefs(() => current);
            knownNames.current = { mic: current.micName, loopback: current.loopbackName };
            win.setAlwaysOnTop(current.alwaysOnTop).catch((e) => console.warn("setAlwaysOnTop (restore) failed:", e));
          } else {
            // Changes made while the migration is written are diffed against what it writes.
            const written = prefsRef.current;
            as.baseline = written;
            as.enabled = true;
            try {
              await backendApi.patchQuickSettings(fullPatch(written));
            } catch (e) {
              console.error("миграция настроек не записалась:", e);
            }
          }
        },
        (e) => {
          if (!alive) return;
          readFailures++;
          console.error("quick settings: чтение упало, повторю чтение:", e);
          if (!as.enabled) {
            as.enabled = true;
            // Changes made before the failure are scheduled now.
            setPrefs((p) => ({ ...p }));
          }
          readRetry = setTimeout(readQuickSettings, readRetryDelay(readFailures));
        },
      );
    };
    void readQuickSettings();
    backendApi
      .onQuickSettingsChanged((s) => {
        const { current, baseline } = mergeStored(saveState(), prefsFromRecord(s as unknown as QuickSettingsRecord), OTHER_WINDOW_FIELDS);
        const before = knownNames.current;
        const namesChanged = current.micName !== before.mic || current.loopbackName !== before.loopback;
        knownNames.current = { mic: current.micName, loopback: current.loopbackName };
        // Taken over from another window: already stored, nothing to write back.
        as.baseline = baseline;
        setPrefs(() => current);
        if (namesChanged && statusRef.current.running) void switcher.request({ mic: current.micName, loopback: current.loopbackName });
      })
      .then(
        (off) => (alive ? void offs.push(off) : void off()),
        (e) => console.error("quick-settings listen failed (master gate):", e),
      );

    backendApi.getStealthMode().then(
      (v) => alive && setStealthState(v),
      (e) => {
        console.warn("[overlay] getStealthMode failed:", e);
        if (alive) setStealthState(true);
      },
    );
    keep(backendApi.onStealthChanged((v) => setStealthState(v)));

    const loadProfile = async () => {
      try {
        const list = (await backendApi.listProfiles()) ?? [];
        const p = list.find((x) => x.is_active) ?? list[0];
        profile.current = p ? { id: p.id, prompt: p.prompt ?? null } : null;
      } catch (e) {
        console.warn("[profiles] reload failed:", e);
      }
    };
    void loadProfile();
    keep(backendApi.onProfilesActiveChanged(loadProfile));

    return () => {
      alive = false;
      for (const off of offs) void off();
      clearTimeout(as.timer);
      clearTimeout(readRetry);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // ---- autosave of preferences
  useEffect(() => {
    const as = autosave.current;
    if (!as.enabled) return;
    clearTimeout(as.timer);
    const patch = diffPatch(as.baseline, prefs);
    if (Object.keys(patch).length === 0) return;
    as.timer = setTimeout(() => {
      as.baseline = prefsRef.current;
      as.inFlight = [...as.inFlight, patch];
      backendApi
        .patchQuickSettings(patch as Partial<QuickSettings>)
        .catch((e) => console.error("автосейв настроек не записался:", e))
        .finally(() => (as.inFlight = as.inFlight.filter((p) => p !== patch)));
    }, 300);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [prefs]);

  // ---- timer, pause intervals and silence watchdog follow "live"
  const live = isLive(status);
  useEffect(() => {
    const at = Date.now() - tsRef.current.callStartMs;
    pausesRef.current = live ? pauseEnd(pausesRef.current, at) : pauseBegin(pausesRef.current, at);
    setPauses(pausesRef.current);
    if (!live) {
      setSilenceWarning(false);
      return;
    }
    lastActivity.current = Date.now();
    const tick = setInterval(() => setElapsed(elapsedRef.current + 1), 1000);
    const watchdog = setInterval(() => {
      const verdict = silenceVerdict(Date.now(), lastActivity.current);
      if (verdict === "end") {
        setSilenceWarning(false);
        void endMeetingRef.current();
      } else setSilenceWarning(verdict === "warn");
    }, WATCHDOG_PERIOD_MS);
    return () => {
      clearInterval(tick);
      clearInterval(watchdog);
      setSilenceWarning(false);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [live]);

  // ---- answers
  const runCoach = async (kind: CoachKind, question?: string) => {
    cancelAnswer();
    const ac = new AbortController();
    request.current = ac;
    const signal = ac.signal;
    const clickAt = Date.now();
    setBusy(true);
    if (kind !== "freeform") setActiveAction(kind);
    setView("suggestions");

    void (async () => {
      try {
        const outer = await win.outerSize();
        if (outer.height < Math.round(640 * window.devicePixelRatio)) await win.setSize({ width: 560, height: 640 });
      } catch {
        // Size is a comfort only.
      }
    })();

    const smart = prefsRef.current.smart;
    const id = newEntryId(clickAt);
    const entry: ChatEntry = { id, button: kind, timestamp: clickAt, whenSec: elapsedRef.current, response: "", streaming: true, smart };
    if (question !== undefined) entry.freeformText = question;
    dispatch({ type: "add", entry });

    const screenshotsOn = prefsRef.current.screenshots;
    const shot = screenshotsOn ? raceScreenshot(() => backendApi.captureScreenBase64()) : Promise.resolve(null);

    const waitMs = utteranceInProgress(tsRef.current) ? 250 : 100;
    const waited = await new Promise<boolean>((resolve) => {
      const t = setTimeout(() => resolve(true), waitMs);
      signal.addEventListener("abort", () => (clearTimeout(t), resolve(false)), { once: true });
    });
    if (!waited) {
      dispatch({ type: "remove", id });
      return;
    }

    const live = transcriptText(tsRef.current);
    const transcript = priorText.current ? `${priorText.current}\n${live}` : live;
    const history = chatHistory(entriesRef.current);
    const image = await shot;
    if (signal.aborted) {
      dispatch({ type: "remove", id });
      return;
    }
    if (image) {
      dispatch({ type: "screenshot", id, imageB64: image });
      showTransient(undefined);
    } else if (screenshotsOn) {
      console.warn("[runCoach] capture_screen_base64 timeout/fail — fail-open, запрос без image");
      showTransient("Снимок экрана недоступен — запрос отправлен без изображения", SCREENSHOT_NOTICE_MS);
    }

    const p = profile.current;
    const userMode = p && p.prompt !== null ? p.prompt : prefsRef.current.userMode;

    let backlog = "";
    let scheduled = false;
    let drained: (() => void) | undefined;
    const step = () => {
      scheduled = false;
      if (signal.aborted) {
        backlog = "";
      } else if (backlog) {
        const n = revealCount(backlog.length);
        dispatch({ type: "reveal", id, text: backlog.slice(0, n) });
        backlog = backlog.slice(n);
      }
      if (backlog) {
        scheduled = true;
        requestAnimationFrame(step);
      } else drained?.();
    };
    let first = true;
    try {
      for await (const chunk of streamCoach(
        backendApi,
        {
          button: kind,
          transcript,
          user_mode: userMode,
          freeform_text: question ?? null,
          chat_history: history,
          smart: prefsRef.current.smart,
          image_b64: image,
          profile_id: p?.id ?? null,
        },
        signal,
      )) {
        if (first) {
          first = false;
          console.info(`[runCoach] first chunk ${Date.now() - clickAt} ms after click (wait ${waitMs} ms, kind ${kind}, screenshot ${image ? "yes" : "no"})`);
        }
        backlog += chunk;
        if (!scheduled) {
          scheduled = true;
          requestAnimationFrame(step);
        }
      }
      if (!signal.aborted && backlog) {
        await new Promise<void>((r) => {
          drained = r;
          if (!scheduled) step();
        });
      }
    } catch (e) {
      if (!signal.aborted) {
        backlog = "";
        dispatch({ type: "fail", id, error: errText(e), elapsedMs: Date.now() - clickAt });
      }
    }
    if (signal.aborted) {
      // Cancelled while streaming: the text so far stays, the card stops streaming.
      dispatch({ type: "finish", id });
      return;
    }
    request.current = null;
    setBusy(false);
    dispatch({ type: "finish", id, elapsedMs: Date.now() - clickAt });
  };

  // ---- quick-settings switches
  const onStealthChange = async (enabled: boolean) => {
    const before = stealthRef.current ?? true;
    setStealthState(enabled);
    stealthRef.current = enabled;
    try {
      await backendApi.setStealthMode(enabled);
    } catch (e) {
      console.error("setStealthMode failed", e);
      if (stealthRef.current === enabled) {
        setStealthState(before);
        stealthRef.current = before;
      }
    }
  };
  const onAlwaysOnTop = (v: boolean) => {
    setPrefs((p) => ({ ...p, alwaysOnTop: v }));
    win.setAlwaysOnTop(v).catch((e) => console.warn("setAlwaysOnTop failed:", e));
  };

  // ---- drag and resize
  const onDragMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || !isDragArea(e.target)) return;
    if (e.detail === 2) void positionTopCenter();
    else win.startDragging().catch(() => undefined);
  };
  const resize = useRef<{ edge: Edge; x: number; y: number; base?: ResizeBase } | null>(null);
  const onResizeDown = (edge: Edge) => (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture(e.pointerId);
    const r: { edge: Edge; x: number; y: number; base?: ResizeBase } = { edge, x: e.screenX, y: e.screenY };
    resize.current = r;
    void (async () => {
      try {
        const outer = await win.outerSize();
        const [pos, monitor] = await Promise.all([
          win.outerPosition().catch(() => null),
          win.currentMonitor().catch(() => null) as Promise<Monitor | null>,
        ]);
        r.base = resizeLimits(outer, pos, monitor);
      } catch {
        resize.current = null;
      }
    })();
  };
  const onResizeMove = (e: PointerEvent<HTMLDivElement>) => {
    const r = resize.current;
    if (!r?.base) return;
    const size = resizeTo(r.edge, r.base, e.screenX - r.x, e.screenY - r.y, window.devicePixelRatio);
    win.setPhysicalSize(size).catch(() => undefined);
  };
  const onResizeEnd = (e: PointerEvent<HTMLDivElement>) => {
    if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    resize.current = null;
  };
  const handle = (edge: Edge) => ({
    className: `tul-resize-${edge.toLowerCase()}`,
    "data-testid": `resize-${edge}`,
    onPointerDown: onResizeDown(edge),
    onPointerMove: onResizeMove,
    onPointerUp: onResizeEnd,
    onPointerCancel: onResizeEnd,
  });

  // ---- what the panel shows
  const rows = useMemo(() => {
    const { lines } = listRecentLines(ts, MAX_ROWS);
    return [...prior, ...transcriptRows(ts, pauses, lines)];
    // The view folds to the last rows anyway; the prior rows stand in front.
  }, [ts, pauses, prior]);
  const cards = useMemo(() => answerCards(entries, ts.callStartMs, Date.now()), [entries, ts.callStartMs]);
  const notice = noticeText(status, transient, silenceWarning);
  const imHere = useStable(() => {
    lastActivity.current = Date.now();
    setSilenceWarning(false);
  });
  // "Я здесь" belongs to the silence warning only.
  const noticeAction = notice !== undefined && !(live && status.warming_up) && !transient && silenceWarning ? imHere : undefined;

  const cb = {
    onErrorDismiss: useStable(() => setError(null)),
    onMuteToggle: useStable(() => void toggleMute("mic")),
    onSysMuteToggle: useStable(() => void toggleMute("sys")),
    onRunToggle: useStable(() => void onRunToggle()),
    onSmartChange: useStable((v: boolean) => setPrefs((p) => ({ ...p, smart: v }))),
    onAlwaysOnTop: useStable(onAlwaysOnTop),
    onScreenshotsChange: useStable((v: boolean) => setPrefs((p) => ({ ...p, screenshots: v }))),
    onStealthChange: useStable((v: boolean) => void onStealthChange(v)),
    onAction: useStable((k: CoachKind) => void runCoach(k)),
    onAsk: useStable((text: string) => void runCoach("freeform", text)),
    onSettings: useStable(() => void backendApi.openSettingsFromOverlay()),
    onClearContext: useStable(() => setConfirm("clear")),
    onEndMeeting: useStable(() => setConfirm("end")),
    onDragMouseDown: useStable(onDragMouseDown),
    onOpenApp: useStable(() => void backendApi.openApp()),
  };

  return (
    <div className="tul-root" data-testid="overlay-root">
      <OverlayPanel
        running={live}
        muted={muted}
        sysMuted={sysMuted}
        elapsedSec={elapsedSec}
        view={view}
        smart={prefs.smart}
        alwaysOnTop={prefs.alwaysOnTop}
        screenshots={prefs.screenshots}
        stealth={stealth ?? true}
        lines={rows}
        suggestions={cards}
        activeAction={activeAction}
        busy={busy}
        ending={endingShown}
        notice={notice}
        onNoticeAction={noticeAction}
        error={status.error}
        onViewChange={setView}
        {...cb}
      />
      {confirm && (
        <ConfirmDialog
          kind={confirm}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const kind = confirm;
            setConfirm(null);
            if (kind === "end") void endMeeting();
            else void clearMeeting();
          }}
        />
      )}
      <div {...handle("S")} />
      <div {...handle("E")} />
      <div {...handle("SE")} />
    </div>
  );
}

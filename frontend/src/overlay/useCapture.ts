// The overlay's meeting capture: status, timer and budget, pause, the two mutes, notices, the
// silence watchdog, the device switch, and the meeting's start (or resume), end and clear.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { backendApi } from "../shared/backendApi";
import { errText, useLatest } from "./hooks";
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
  silenceVerdict,
  startPoint,
  type CaptureStatus,
  type DevicePair,
  type ResumeCtx,
} from "./lifecycle";
import { restoreStartSize } from "./overlayWindow";
import type { Prefs } from "./prefs";

const FINISH_NOTICE_MS = 4000;

export interface MeetingHooks {
  /// A meeting starts, ends or is cleared: answers and transcript start empty.
  onNewMeeting: () => void;
  /// Capture pauses: the answer being streamed stops.
  onPause: () => void;
  /// A resumed meeting: its stored answers and transcript, shown while `isCurrent()` holds.
  loadHistory: (isCurrent: () => boolean) => Promise<void>;
}

export function useCapture(prefsRef: RefObject<Prefs>, meetingHooks: MeetingHooks) {
  const hooks = useLatest(meetingHooks);
  const [status, setStatusState] = useState<CaptureStatus>(IDLE_STATUS);
  const statusRef = useLatest(status);
  const setStatus = useCallback((s: CaptureStatus) => {
    statusRef.current = s;
    setStatusState(s);
  }, [statusRef]);
  const setError = useCallback((error: string | null) => setStatus({ ...statusRef.current, error }), [setStatus, statusRef]);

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

  const startMeeting = async (ctx: ResumeCtx) => {
    hooks.current.onNewMeeting();
    const start = startPoint(ctx);
    setElapsed(start.elapsedSec);
    capDeadline.current = start.capDeadline;
    const gen = ++generation.current;
    setMuted(false);
    setSysMuted(false);
    if ((ctx.elapsedSec ?? 0) > 0) void hooks.current.loadHistory(() => generation.current === gen);
    try {
      await startCapture(ctx.capSeconds ?? null);
    } catch (e) {
      setError(errText(e));
    }
  };
  const startMeetingRef = useLatest(startMeeting);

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
      hooks.current.onNewMeeting();
      setElapsed(0);
      capDeadline.current = undefined;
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
    hooks.current.onNewMeeting();
    setElapsed(0);
    generation.current++;
    if (statusRef.current.running) {
      try {
        setStatus(await backendApi.stopCapture());
      } catch (e) {
        setError(`Не удалось остановить захват: ${errText(e)}`);
      }
    }
    restoreStartSize();
  };

  // While a meeting ends, capture must not start again under it or change its mutes.
  const runToggle = async () => {
    if (ending.current) return;
    const s = statusRef.current;
    try {
      if (isLive(s)) {
        hooks.current.onPause();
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
  /// Other sound devices were chosen: a running capture restarts on them.
  const switchDevices = (pair: DevicePair) => {
    if (statusRef.current.running) void switcher.request(pair);
  };

  // Status and the start of a meeting (a start recorded before the page listened is not lost).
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
    const takeAndStart = async () => {
      const ctx = await backendApi.takePendingAutostart();
      if (ctx && alive) await startMeetingRef.current(ctx);
    };
    keep(backendApi.onStartMeeting(takeAndStart)).then(() =>
      takeAndStart().catch((e) => console.error("[overlay] start-meeting handler:", e)),
    );
    return () => {
      alive = false;
      for (const off of offs) void off();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The timer and the silence watchdog run while capture is live.
  const live = isLive(status);
  useEffect(() => {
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

  /// Someone spoke (or said "I'm here"): the silence watchdog starts over.
  const noteActivity = useCallback(() => {
    lastActivity.current = Date.now();
  }, []);
  const imHere = () => {
    lastActivity.current = Date.now();
    setSilenceWarning(false);
  };

  const notice = noticeText(status, transient, silenceWarning);
  // "Я здесь" belongs to the silence warning only.
  const silenceNotice = notice !== undefined && !(live && status.warming_up) && !transient && silenceWarning;

  return {
    status,
    statusRef,
    live,
    elapsedSec,
    elapsedRef,
    muted,
    sysMuted,
    ending: endingShown,
    notice,
    silenceNotice,
    setError,
    showTransient,
    noteActivity,
    imHere,
    startMeeting,
    endMeeting,
    clearMeeting,
    runToggle,
    toggleMute,
    switchDevices,
  };
}

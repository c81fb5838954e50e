// The overlay's AI answers: one request at a time, the screenshot raced against a short timeout,
// the streamed text revealed a little per animation frame, the active profile's prompt.
import { useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { backendApi } from "../shared/backendApi";
import {
  answerCards,
  chatHistory,
  entriesFromTurns,
  entriesReducer,
  newEntryId,
  raceScreenshot,
  revealCount,
  streamCoach,
  type ChatEntry,
  type CoachKind,
  type EntryAction,
  type StoredTurn,
} from "./coach";
import { errText } from "./hooks";
import { growForAnswers } from "./overlayWindow";
import type { Prefs } from "./prefs";
import { utteranceInProgress, type TranscriptMergeState } from "./transcript";

const SCREENSHOT_NOTICE_MS = 5000;

/// Resolves true after `ms`, or false as soon as `signal` fires.
function pauseFor(ms: number, signal: AbortSignal): Promise<boolean> {
  return new Promise<boolean>((resolve) => {
    const t = setTimeout(() => resolve(true), ms);
    signal.addEventListener("abort", () => (clearTimeout(t), resolve(false)), { once: true });
  });
}

/// Streamed text shown a part per animation frame (`revealCount`), so that a burst of chunks reads
/// as typing; a cancelled request drops what is left.
class Reveal {
  private backlog = "";
  private scheduled = false;
  private drained: (() => void) | undefined;
  constructor(
    private readonly show: (text: string) => void,
    private readonly signal: AbortSignal,
  ) {}
  push(text: string) {
    this.backlog += text;
    if (!this.scheduled) {
      this.scheduled = true;
      requestAnimationFrame(this.step);
    }
  }
  /// Resolves once everything pushed has been shown.
  async drain(): Promise<void> {
    if (this.signal.aborted || !this.backlog) return;
    await new Promise<void>((r) => {
      this.drained = r;
      if (!this.scheduled) this.step();
    });
  }
  drop() {
    this.backlog = "";
  }
  private step = () => {
    this.scheduled = false;
    if (this.signal.aborted) {
      this.backlog = "";
    } else if (this.backlog) {
      const n = revealCount(this.backlog.length);
      this.show(this.backlog.slice(0, n));
      this.backlog = this.backlog.slice(n);
    }
    if (this.backlog) {
      this.scheduled = true;
      requestAnimationFrame(this.step);
    } else this.drained?.();
  };
}

export interface CoachDeps {
  prefsRef: RefObject<Prefs>;
  elapsedRef: RefObject<number>;
  tsRef: RefObject<TranscriptMergeState>;
  /// Everything said in the meeting so far.
  fullText: () => string;
  /// A short notice above the panel (undefined takes it away).
  showTransient: (text: string | undefined, ms?: number) => void;
  /// A request was made: the answers come into view.
  onRequest: () => void;
}

export function useCoach(deps: CoachDeps, callStartMs: number) {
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

  // The active profile's prompt goes with every request.
  useEffect(() => {
    let alive = true;
    let off: (() => Promise<void>) | undefined;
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
    backendApi.onProfilesActiveChanged(loadProfile).then(
      (f) => (alive ? (off = f) : void f()),
      () => undefined,
    );
    return () => {
      alive = false;
      void off?.();
    };
  }, []);

  /// Stops the answer being streamed; its text so far stays.
  const stop = () => {
    request.current?.abort();
    request.current = null;
    setBusy(false);
    setActiveAction(undefined);
  };
  /// No answers: a new or cleared meeting.
  const reset = () => {
    stop();
    dispatch({ type: "clear" });
  };
  /// The answers stored with a resumed meeting, unless answers were asked for meanwhile.
  const showStored = (turns: readonly StoredTurn[], baseTsMs: number | undefined) => {
    if (entriesRef.current.length === 0) dispatch({ type: "replace", entries: entriesFromTurns(turns, baseTsMs) });
  };

  const run = async (kind: CoachKind, question?: string) => {
    const { prefsRef, elapsedRef, tsRef, showTransient } = deps;
    request.current?.abort();
    const ac = new AbortController();
    request.current = ac;
    const signal = ac.signal;
    const clickAt = Date.now();
    setBusy(true);
    if (kind !== "freeform") setActiveAction(kind);
    deps.onRequest();
    void growForAnswers();

    const smart = prefsRef.current.smart;
    const id = newEntryId(clickAt);
    const entry: ChatEntry = { id, button: kind, timestamp: clickAt, whenSec: elapsedRef.current, response: "", streaming: true, smart };
    if (question !== undefined) entry.freeformText = question;
    dispatch({ type: "add", entry });

    const screenshotsOn = prefsRef.current.screenshots;
    const shot = screenshotsOn ? raceScreenshot(() => backendApi.captureScreenBase64()) : Promise.resolve(null);

    // A moment for the words being said to arrive; longer while someone is speaking.
    const waitMs = utteranceInProgress(tsRef.current) ? 250 : 100;
    if (!(await pauseFor(waitMs, signal))) {
      dispatch({ type: "remove", id });
      return;
    }

    const transcript = deps.fullText();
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
    const reveal = new Reveal((text) => dispatch({ type: "reveal", id, text }), signal);
    let first = true;
    try {
      const req = {
        button: kind,
        transcript,
        user_mode: userMode,
        freeform_text: question ?? null,
        chat_history: history,
        smart: prefsRef.current.smart,
        image_b64: image,
        profile_id: p?.id ?? null,
      };
      for await (const chunk of streamCoach(backendApi, req, signal)) {
        if (first) {
          first = false;
          console.info(`[runCoach] first chunk ${Date.now() - clickAt} ms after click (wait ${waitMs} ms, kind ${kind}, screenshot ${image ? "yes" : "no"})`);
        }
        reveal.push(chunk);
      }
      await reveal.drain();
    } catch (e) {
      if (!signal.aborted) {
        reveal.drop();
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

  const cards = useMemo(() => answerCards(entries, callStartMs, Date.now()), [entries, callStartMs]);
  return { cards, busy, activeAction, run, stop, reset, showStored };
}

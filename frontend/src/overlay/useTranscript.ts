// The overlay's transcript: recognition deltas merged as they arrive, the pauses of the meeting,
// and the stored transcript of a resumed meeting shown in front of the live one.
import { useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { backendApi } from "../shared/backendApi";
import { priorTranscriptText } from "./coach";
import { isLive, type CaptureStatus } from "./lifecycle";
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
  type PauseIntervals,
  type StoredTranscriptEntry,
  type TranscriptDelta,
  type TranscriptMergeState,
  type TranscriptRow,
} from "./transcript";

/// `onSpeech` runs for every delta that carries recognised words.
export function useTranscript(statusRef: RefObject<CaptureStatus>, live: boolean, onSpeech: () => void) {
  const tsRef = useRef<TranscriptMergeState>(newTranscriptMergeState());
  const [ts, setTs] = useState(tsRef.current);
  const pausesRef = useRef<PauseIntervals>(NO_PAUSES);
  const [pauses, setPauses] = useState<PauseIntervals>(NO_PAUSES);
  const priorText = useRef("");
  const [prior, setPrior] = useState<TranscriptRow[]>([]);
  const speech = useRef(onSpeech);
  speech.current = onSpeech;

  /// An empty transcript, without the stored one of a resumed meeting.
  const reset = () => {
    tsRef.current = newTranscriptMergeState();
    setTs(tsRef.current);
    // A state made while capture is live counts from now; otherwise from when capture first runs.
    pausesRef.current = isLive(statusRef.current) ? { ...NO_PAUSES, hasRun: true } : NO_PAUSES;
    setPauses(pausesRef.current);
    priorText.current = "";
    setPrior([]);
  };

  /// The stored transcript of a resumed meeting, shown in front of the live one.
  const showPrior = (stored: readonly StoredTranscriptEntry[]) => {
    priorText.current = priorTranscriptText(stored);
    setPrior(priorRows(stored));
  };

  /// Everything said in the meeting, the stored part first.
  const fullText = () => {
    const now = transcriptText(tsRef.current);
    return priorText.current ? `${priorText.current}\n${now}` : now;
  };

  useEffect(() => {
    let alive = true;
    let off: (() => Promise<void>) | undefined;
    backendApi
      .onTranscriptDelta((d) => {
        const delta = d as unknown as TranscriptDelta;
        if (delta.error_code === undefined && Array.isArray(delta.tokens) && delta.tokens.length > 0) speech.current();
        tsRef.current = mergeTranscriptDelta(tsRef.current, delta);
        setTs(tsRef.current);
      })
      .then(
        (f) => (alive ? (off = f) : void f()),
        () => undefined,
      );
    return () => {
      alive = false;
      void off?.();
    };
  }, []);

  // Pauses are where "live" ends and begins again.
  useEffect(() => {
    const at = Date.now() - tsRef.current.callStartMs;
    pausesRef.current = live ? pauseEnd(pausesRef.current, at) : pauseBegin(pausesRef.current, at);
    setPauses(pausesRef.current);
  }, [live]);

  const rows = useMemo(() => {
    const { lines } = listRecentLines(ts, MAX_ROWS);
    return [...prior, ...transcriptRows(ts, pauses, lines)];
    // The view folds to the last rows anyway; the prior rows stand in front.
  }, [ts, pauses, prior]);

  return { tsRef, callStartMs: ts.callStartMs, rows, reset, showPrior, fullText };
}

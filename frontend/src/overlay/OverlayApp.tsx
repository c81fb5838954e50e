// The overlay page's root: the meeting capture (useCapture), its transcript (useTranscript), the
// AI answers (useCoach), the quick settings (useQuickPrefs) and the window (useOverlayWindow),
// drawn by OverlayPanel.
import { useState } from "react";
import { backendApi } from "../shared/backendApi";
import { reportWarning } from "../shared/crashReports";
import type { CoachKind, StoredTurn } from "./coach";
import { useStable } from "./hooks";
import { ConfirmDialog, OverlayPanel, type OverlayView } from "./OverlayPanel";
import { onDragMouseDown, useOverlayWindow } from "./overlayWindow";
import type { StoredTranscriptEntry } from "./transcript";
import { useCapture } from "./useCapture";
import { useCoach } from "./useCoach";
import { useQuickPrefs } from "./useQuickPrefs";
import { useTranscript } from "./useTranscript";

export function OverlayApp() {
  const [confirm, setConfirm] = useState<"end" | "clear" | null>(null);
  const [view, setView] = useState<OverlayView>("suggestions");

  const quick = useQuickPrefs((pair) => capture.switchDevices(pair));
  const capture = useCapture(quick.prefsRef, {
    onNewMeeting: () => {
      coach.reset();
      transcript.reset();
    },
    onPause: () => coach.stop(),
    // A resumed meeting shows what was said and answered before.
    loadHistory: async (isCurrent) => {
      try {
        const id = await backendApi.currentMeetingId();
        if (!id) return;
        const [turns, stored] = await Promise.all([backendApi.getTurns(id), backendApi.getTranscript(id)]);
        if (!isCurrent()) return;
        const entries = (stored ?? []) as unknown as StoredTranscriptEntry[];
        coach.showStored((turns ?? []) as StoredTurn[], entries[0]?.ts_ms);
        transcript.showPrior(entries);
      } catch (e) {
        console.warn("[resume] сев истории не удался (продолжаем без неё):", e);
        reportWarning("[resume] history load failed", { area: "resume" });
      }
    },
  });
  const transcript = useTranscript(capture.statusRef, capture.live, capture.noteActivity);
  const coach = useCoach(
    {
      prefsRef: quick.prefsRef,
      elapsedRef: capture.elapsedRef,
      tsRef: transcript.tsRef,
      fullText: transcript.fullText,
      showTransient: capture.showTransient,
      onRequest: () => setView("suggestions"),
    },
    transcript.callStartMs,
  );
  const { handle } = useOverlayWindow();

  const { prefs, setPrefs } = quick;
  const imHere = useStable(capture.imHere);
  const cb = {
    onErrorDismiss: useStable(() => capture.setError(null)),
    onMuteToggle: useStable(() => void capture.toggleMute("mic")),
    onSysMuteToggle: useStable(() => void capture.toggleMute("sys")),
    onRunToggle: useStable(() => void capture.runToggle()),
    onSmartChange: useStable((v: boolean) => setPrefs((p) => ({ ...p, smart: v }))),
    onAlwaysOnTop: useStable(quick.setAlwaysOnTop),
    onScreenshotsChange: useStable((v: boolean) => setPrefs((p) => ({ ...p, screenshots: v }))),
    onStealthChange: useStable((v: boolean) => void quick.setStealth(v)),
    onAction: useStable((k: CoachKind) => void coach.run(k)),
    onAsk: useStable((text: string) => void coach.run("freeform", text)),
    onSettings: useStable(() => void backendApi.openSettingsFromOverlay()),
    onClearContext: useStable(() => setConfirm("clear")),
    onEndMeeting: useStable(() => setConfirm("end")),
    onDragMouseDown: useStable(onDragMouseDown),
    onOpenApp: useStable(() => void backendApi.openApp()),
  };

  return (
    <div className="tul-root" data-testid="overlay-root">
      <OverlayPanel
        running={capture.live}
        muted={capture.muted}
        sysMuted={capture.sysMuted}
        elapsedSec={capture.elapsedSec}
        view={view}
        smart={prefs.smart}
        alwaysOnTop={prefs.alwaysOnTop}
        screenshots={prefs.screenshots}
        stealth={quick.stealth}
        lines={transcript.rows}
        suggestions={coach.cards}
        activeAction={coach.activeAction}
        busy={coach.busy}
        ending={capture.ending}
        notice={capture.notice}
        onNoticeAction={capture.silenceNotice ? imHere : undefined}
        error={capture.status.error}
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
            if (kind === "end") void capture.endMeeting();
            else void capture.clearMeeting();
          }}
        />
      )}
      <div {...handle("S")} />
      <div {...handle("E")} />
      <div {...handle("SE")} />
    </div>
  );
}

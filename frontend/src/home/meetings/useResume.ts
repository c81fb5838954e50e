// Resuming a finished meeting from its card: allowed while no other meeting runs, the meeting is
// under the 180-minute cap and the system sound is available; one resume at a time.
import { useCallback, useRef, useState } from "react";
import { toast } from "sonner";
import { backendApi, type MeetingRecord } from "../../shared";
import { useAlive, useRefreshOnReturn } from "../hooks";
import { RESUME_BLOCKED, useMeetingPermissions } from "../permissions";
import { errorText } from "../text";

export const MEETING_CAP_SECONDS = 10800;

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

export function useResume(id: string, m: MeetingRecord | null) {
  const [resuming, setResuming] = useState(false);
  const resumingRef = useRef(false);
  const perms = useMeetingPermissions();
  const watcher = useMeetingActive();
  const alive = useAlive();

  const duration = typeof m?.duration_sec === "number" ? m.duration_sec : 0;
  const atCap = duration >= MEETING_CAP_SECONDS;
  const label = watcher.active ? "Идёт встреча" : "Продолжить";
  const hint = atCap
    ? "180 минут, это максимум для одной встречи, лимит исчерпан"
    : watcher.active
      ? "Сначала завершите текущую встречу"
      : perms.missing
        ? RESUME_BLOCKED
        : "Запись продолжится с того же места";
  const ariaLabel = atCap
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

  const disabled = watcher.active || atCap || perms.missing || resuming;
  return { label, hint, ariaLabel, disabled, busy: resuming, resume };
}

// Whether a meeting can record. This system asks no consent for the microphone, the screen or the
// computer's sound: the status says whether the sound server has an output to listen to and whether
// the last capture test passed, so on a working desktop everything is ready at first launch. The
// texts below say what is missing in this system's terms and never send the user to a consent
// dialog that does not exist.

import { useCallback, useEffect, useRef, useState } from "react";
import { backendApi, type PermissionStatus } from "../shared";

export const fallbackPermissions: PermissionStatus = {
  microphone: "unsupported",
  system_audio: "unsupported",
  screen_recording: false,
  ready: false,
};

/// The card's explanation of what is missing.
export const SYSTEM_AUDIO_MISSING =
  "Звук компьютера записать не получится: звуковой сервер (PulseAudio или PipeWire) не отвечает, у него не выбран выход звука, или проверка записи не прошла. Запустите звуковой сервер или выберите устройство вывода в настройках звука, затем нажмите «Проверить снова».";
export const CHECK_FAILED = "Не удалось проверить звуковой сервер. Нажмите «Проверить снова».";
/// Why "Начать" is disabled while something is missing (before the first check answers: checking).
export function startBlockedReason(status: PermissionStatus | null): string {
  return status ? "Системный звук недоступен, подробности в карточке выше" : "Проверяем звук компьютера…";
}
/// The same, from a meeting's card, where the permissions card is not shown.
export const RESUME_BLOCKED = "Системный звук недоступен, подробности на экране «Встречи»";

/// The card's description for a status that is not ready.
export function missingText(status: PermissionStatus): string {
  return status.system_audio !== "authorized" && status.microphone === "authorized" ? SYSTEM_AUDIO_MISSING : CHECK_FAILED;
}

export interface MeetingPermissions {
  status: PermissionStatus | null;
  busy: boolean;
  error: string | null;
  missing: boolean;
  request: () => Promise<void>;
  prepareForMeeting: () => Promise<PermissionStatus>;
}

export function useMeetingPermissions(): MeetingPermissions {
  const [status, setStatus] = useState<PermissionStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const busyRef = useRef(false);
  const alive = useRef(true);

  const read = useCallback(async () => {
    try {
      const s = await backendApi.permissionStatus();
      if (!alive.current) return;
      setStatus(s);
      setError(null);
    } catch (e) {
      console.error("[home] permission status failed:", e);
      if (!alive.current) return;
      setStatus(fallbackPermissions);
      setError("Не удалось проверить доступ к звуку.");
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void read();
    const onFocus = () => void read();
    window.addEventListener("focus", onFocus);
    return () => {
      alive.current = false;
      window.removeEventListener("focus", onFocus);
    };
  }, [read]);

  const request = useCallback(async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      const s = await backendApi.requestPermissions();
      if (!alive.current) return;
      setStatus(s);
      if (!s.ready) setError("Системный звук всё ещё недоступен. Проверьте звуковой сервер и выход звука и попробуйте ещё раз.");
    } catch (e) {
      console.error("[home] permission request failed:", e);
      if (alive.current) setError("Не удалось проверить звук компьютера. Попробуйте ещё раз.");
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  }, []);

  const prepareForMeeting = useCallback(async (): Promise<PermissionStatus> => {
    try {
      const s = await backendApi.preparePermissionsForMeeting();
      if (alive.current) {
        setStatus(s);
        setError(s.ready ? null : "Без звука компьютера встречу не начать.");
      }
      return s;
    } catch (e) {
      console.error("[home] permission preflight failed:", e);
      if (alive.current) setError("Не удалось проверить системный звук перед встречей.");
      return fallbackPermissions;
    }
  }, []);

  return { status, busy, error, missing: !status || status.ready !== true, request, prepareForMeeting };
}

// Whether the system sound can be captured before a meeting. On this system the microphone and the
// screen need no per-application consent; only the system-sound probe can report a problem.

import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../shared";
import type { PermissionStatus } from "./startFlow";

export const fallbackPermissions: PermissionStatus = {
  microphone: "unsupported",
  system_audio: "unsupported",
  screen_recording: false,
  ready: false,
};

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
      const s = await invoke<PermissionStatus>("macos_permission_status");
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
      const s = await invoke<PermissionStatus>("request_macos_permissions");
      if (!alive.current) return;
      setStatus(s);
      if (!s.ready) setError("Системный звук пока недоступен. Проверьте звуковой сервер в системных настройках и попробуйте ещё раз.");
    } catch (e) {
      console.error("[home] permission request failed:", e);
      if (alive.current) setError("Не удалось запросить разрешения. Попробуйте ещё раз.");
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  }, []);

  const prepareForMeeting = useCallback(async (): Promise<PermissionStatus> => {
    try {
      const s = await invoke<PermissionStatus>("prepare_macos_permissions_before_meeting");
      if (alive.current) {
        setStatus(s);
        setError(s.ready ? null : "Завершите настройку доступа перед началом встречи.");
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

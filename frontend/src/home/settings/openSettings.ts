// Asking for the settings from anywhere in the home window: a one-slot queue (so an account menu
// that mounts later still takes the request) plus a DOM event for a menu already mounted.
import { useEffect, useRef, useState } from "react";

export interface OpenSettingsRequest {
  returnToMeeting: boolean;
}

export const OPEN_SETTINGS_EVENT = "tul:open-settings";

let slot: OpenSettingsRequest | null = null;

export function requestOpenSettings(request: OpenSettingsRequest = { returnToMeeting: false }): void {
  slot = request;
  window.dispatchEvent(new CustomEvent(OPEN_SETTINGS_EVENT, { detail: request }));
}

export function takeOpenSettingsRequest(detail?: OpenSettingsRequest | null): OpenSettingsRequest | null {
  const taken = detail ?? slot;
  slot = null;
  return taken;
}

/// The back end's "open-settings" payload: only an explicit true brings the meeting back on close.
export function requestFromEventPayload(payload: unknown): OpenSettingsRequest {
  return { returnToMeeting: !!payload && typeof payload === "object" && (payload as { returnToMeeting?: unknown }).returnToMeeting === true };
}

/// Follows the back end's "open-settings" (the application menu, the overlay's "Все настройки").
/// `onOpenSettings` subscribes to the event (`backendApi.onOpenSettings`); `accept` says whether a
/// user is signed in; `beforeOpen` brings the home route up first.
export function followOpenSettingsEvent(
  onOpenSettings: (handler: (payload: unknown) => void) => Promise<() => Promise<void>>,
  accept: () => boolean,
  beforeOpen: () => void = () => undefined,
): Promise<() => Promise<void>> {
  return onOpenSettings((payload) => {
    if (!accept()) return;
    beforeOpen();
    requestOpenSettings(requestFromEventPayload(payload));
  });
}

/// Opens the settings on every request: one queued before the menu mounted, and each one after.
/// A request is taken from the queue only once the menu that wakes up for it is on screen: a menu
/// going away in the same update (a meeting card's, when the request also brings the meetings page
/// up) leaves the request to the menu that replaces it.
export function useOpenSettingsRequests(open: (request: OpenSettingsRequest) => void): void {
  const openRef = useRef(open);
  openRef.current = open;
  const [wakeups, setWakeups] = useState(0);
  useEffect(() => {
    const wake = () => setWakeups((n) => n + 1);
    window.addEventListener(OPEN_SETTINGS_EVENT, wake);
    return () => window.removeEventListener(OPEN_SETTINGS_EVENT, wake);
  }, []);
  useEffect(() => {
    const request = takeOpenSettingsRequest();
    if (request) openRef.current(request);
  }, [wakeups]);
}

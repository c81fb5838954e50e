// A request to open the Settings dialog (from the application menu or the overlay), kept in a
// one-slot queue so the account menu of a page that mounts only afterwards still takes it up.

export interface OpenSettingsRequest {
  returnToMeeting: boolean;
}

let pending: OpenSettingsRequest | null = null;

export function requestOpenSettings(req: OpenSettingsRequest): void {
  pending = req;
  window.dispatchEvent(new CustomEvent("tul:open-settings", { detail: req }));
}

export function takeOpenSettingsRequest(): OpenSettingsRequest | null {
  const r = pending;
  pending = null;
  return r;
}

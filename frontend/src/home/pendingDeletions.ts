// The page-wide stores of deletions waiting out their undo time, one per kind of item. They outlive
// the screens that started them (leaving for a card, closing the profiles dialog), go on while the
// window is hidden, and are all sent before the application quits (`flushDeletions`, called when
// the application announces its exit) or the user signs out.

import { DeferredDeletions } from "./deletions";

export const UNDO_MS = 6000;
export const meetingDeletions = new DeferredDeletions(UNDO_MS);
export const profileDeletions = new DeferredDeletions(UNDO_MS);
/// Keyed by `kbDeletionKey`: a file's deletion belongs to the profile it was in.
export const kbDeletions = new DeferredDeletions(UNDO_MS);

export const kbDeletionKey = (profileId: string, docId: string) => `${profileId}\u0000${docId}`;

const stores = [meetingDeletions, profileDeletions, kbDeletions];

/// Sends every waiting deletion of every kind and waits for all of them to end.
export async function flushDeletions(): Promise<void> {
  await Promise.all(stores.map((s) => s.flush()));
}

if (typeof document !== "undefined") {
  // Timers of a hidden page may run late: the window coming back sends what is due at once.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") stores.forEach((s) => s.sweep());
  });
  // A reload or a page that goes away still sends what the user did not take back.
  window.addEventListener("pagehide", () => void flushDeletions());
}

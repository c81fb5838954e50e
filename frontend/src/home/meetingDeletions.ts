// The page-wide queue of meeting deletions waiting out their undo time. It outlives the meetings
// list: leaving for a card does not drop a deletion, and when the window hides or the page goes
// away every pending one is sent at once (the undo toast cannot be reached then anyway).

import { DeferredDeletions } from "./deletions";

export const UNDO_MS = 6000;
export const meetingDeletions = new DeferredDeletions(UNDO_MS);

if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") void meetingDeletions.flush();
  });
  window.addEventListener("pagehide", () => void meetingDeletions.flush());
}

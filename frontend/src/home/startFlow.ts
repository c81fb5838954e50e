// Starting a meeting from the home page: check the system sound, create the meeting on the back
// end, hand it to the shell. A meeting the shell then refuses is deleted again; a meeting the back
// end still holds as active is offered for replacement.

import type { PermissionStatus } from "../shared/types";
import { errorText } from "./text";

export type { PermissionStatus };

export interface StartDeps {
  prepareForMeeting: () => Promise<PermissionStatus>;
  createMeeting: () => Promise<{ id: string }>;
  /// Ends a meeting without touching the duration the back end recorded for it.
  finishMeeting: (id: string) => Promise<unknown>;
  deleteMeeting: (id: string) => Promise<unknown>;
  openOverlay: (id: string) => Promise<unknown>;
  /// The active meeting's id from a "meeting_already_active" refusal, else null.
  alreadyActiveId: (e: unknown) => string | null;
}

export type StartOutcome = { kind: "started"; id: string } | { kind: "replace"; activeId: string } | { kind: "failed"; error: string };

export const NOT_READY = "Звук компьютера записать не получается, встреча не начата.";

export async function startMeetingFlow(deps: StartDeps, previousMeetingId: string | null = null): Promise<StartOutcome> {
  let created: string | null = null;
  try {
    const status = await deps.prepareForMeeting();
    if (!status.ready) throw NOT_READY;
    if (previousMeetingId) await deps.finishMeeting(previousMeetingId);
    const meeting = await deps.createMeeting();
    created = meeting.id;
    await deps.openOverlay(meeting.id);
    return { kind: "started", id: meeting.id };
  } catch (e) {
    if (!previousMeetingId && created === null) {
      const active = deps.alreadyActiveId(e);
      if (active) return { kind: "replace", activeId: active };
    }
    const error = errorText(e, "Не удалось начать встречу");
    console.error("[home] start meeting:", error);
    if (created !== null) {
      const id = created;
      await deps.deleteMeeting(id).catch((err) => console.warn("[home] delete refused meeting:", errorText(err)));
    }
    return { kind: "failed", error };
  }
}

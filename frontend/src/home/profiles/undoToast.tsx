// A toast that lets the user take back a deletion for six seconds. The deletion itself waits in its
// store (pendingDeletions.ts), timed by the wall clock: the toast counts down to that time, closes
// when the deletion goes out, and a toast closed by the user sends it at once.
import { useEffect, useState } from "react";
import { toast } from "sonner";
import type { DeferredDeletion, DeferredDeletions } from "../deletions";

/// Closes the toast `toastId` once the deletion `key` can no longer be undone (it went out, or was
/// undone), so "Вернуть" is never offered for a deletion already sent.
export function closeToastWhenSettled(store: DeferredDeletions, key: string, toastId: string): void {
  if (!store.undoable(key)) return void toast.dismiss(toastId);
  const stop = store.subscribe(() => {
    if (store.undoable(key)) return;
    stop();
    toast.dismiss(toastId);
  });
}

const secondsLeft = (deadline: number | null) => (deadline == null ? 0 : Math.max(0, Math.ceil((deadline - Date.now()) / 1000)));

function UndoToast({ label, deadline, onUndo }: { label: string; deadline: number | null; onUndo: () => void }) {
  const [left, setLeft] = useState(() => secondsLeft(deadline));
  useEffect(() => {
    const t = setInterval(() => setLeft(secondsLeft(deadline)), 250);
    return () => clearInterval(t);
  }, [deadline]);
  return (
    <div
      data-testid="undo-toast"
      className="pointer-events-auto flex w-max items-center font-sans gap-3 rounded-lg border border-border bg-popover px-3 py-2 text-[13px] text-popover-foreground shadow-lg"
      style={{ maxWidth: "min(440px, calc(100vw - 32px))" }}
    >
      <span className="min-w-0 truncate">{label}</span>
      <span className="shrink-0 text-muted-foreground tabular-nums">{left} с</span>
      <button type="button" onClick={onUndo} className="shrink-0 rounded-md px-2 py-1 font-semibold text-accent-foreground hover:bg-muted">
        Вернуть
      </button>
    </div>
  );
}

/// Schedules `job` in `store` under `key` and shows its undo toast `toastId`; "Вернуть" while the
/// deletion is unsent calls `undo`.
export function showUndoToast(
  store: DeferredDeletions,
  key: string,
  label: string,
  job: DeferredDeletion,
  undo: () => void,
  toastId: string = key,
): void {
  store.schedule(key, job);
  const deadline = store.deadline(key);
  toast.custom(
    () => (
      <UndoToast
        label={label}
        deadline={deadline}
        onUndo={() => {
          if (store.undo(key)) undo();
          toast.dismiss(toastId);
        }}
      />
    ),
    {
      id: toastId,
      duration: Infinity,
      onDismiss: () => void store.commit(key).catch((e) => console.error("[profiles] deferred commit failed:", e)),
      unstyled: true,
    },
  );
  closeToastWhenSettled(store, key, toastId);
}

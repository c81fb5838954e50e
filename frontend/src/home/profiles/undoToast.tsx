// A toast that lets the user take back a deletion for six seconds; the deletion is committed once,
// when the toast goes away by itself or is dismissed, unless "Вернуть" was pressed.
import { useEffect, useState } from "react";
import { toast } from "sonner";

export const UNDO_MS = 6000;

function UndoToast({ label, onUndo }: { label: string; onUndo: () => void }) {
  const [left, setLeft] = useState(UNDO_MS / 1000);
  useEffect(() => {
    const t = setInterval(() => setLeft((n) => Math.max(0, n - 1)), 1000);
    return () => clearInterval(t);
  }, []);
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

export function showUndoToast(key: string, label: string, commit: () => void | Promise<void>, undo: () => void): void {
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    void Promise.resolve()
      .then(commit)
      .catch((e) => console.error("[profiles] deferred commit failed:", e));
  };
  toast.custom(
    () => (
      <UndoToast
        label={label}
        onUndo={() => {
          if (done) return;
          done = true;
          undo();
          toast.dismiss(key);
        }}
      />
    ),
    { id: key, duration: UNDO_MS, onAutoClose: finish, onDismiss: finish, unstyled: true },
  );
}

// The meeting card's dialogs: regenerating the summary with an instruction, and sending the
// meeting's materials by e-mail (one idempotency key per intended send).

import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { backendApi, type AssistantProfile } from "../../shared";
import { emailNeedsNewKey, newIdempotencyKey, REGENERATE_CHIPS, regenerateInstruction, toggleChip } from "./cardText";
import { errorText } from "../text";
import { cx, Icon } from "../homeUi";

export function DialogShell({
  open,
  onOpenChange,
  title,
  description,
  children,
  width = 520,
  closable = true,
  testId,
}: {
  open: boolean;
  onOpenChange: (v: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  children: ReactNode;
  width?: number;
  closable?: boolean;
  testId?: string;
}) {
  return (
    <Dialog.Root open={open} onOpenChange={(v) => (v || closable) && onOpenChange(v)}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content
          data-testid={testId}
          aria-describedby={description ? undefined : undefined}
          className="fixed top-1/2 left-1/2 z-50 flex max-h-[90vh] -translate-x-1/2 -translate-y-1/2 flex-col rounded-xl border border-border bg-popover p-5 text-popover-foreground shadow-xl"
          style={{ width: `min(${width}px, 92vw)` }}
        >
          <Dialog.Title className="pr-8 text-[16px] font-semibold">{title}</Dialog.Title>
          {description ? (
            <Dialog.Description className="mt-1 text-[13px] text-muted-foreground">{description}</Dialog.Description>
          ) : (
            <Dialog.Description className="sr-only">{title}</Dialog.Description>
          )}
          {children}
          <Dialog.Close asChild>
            <button
              type="button"
              aria-label="Закрыть"
              disabled={!closable}
              className="tul-focus absolute top-3.5 right-3.5 rounded-md p-1 text-muted-foreground hover:bg-muted disabled:opacity-40"
            >
              <Icon name="close" className="!text-[18px]" />
            </button>
          </Dialog.Close>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

const ROWS = ["Объём", "Стиль", "Порядок", "Фокус"] as const;

export function RegenerateSummaryDialog({
  open,
  onOpenChange,
  busy,
  profiles,
  activeProfileId,
  onSubmit,
}: {
  open: boolean;
  onOpenChange: (v: boolean) => void;
  busy: boolean;
  profiles: AssistantProfile[];
  activeProfileId: string | null;
  onSubmit: (instruction: string, profileId: string | null) => void;
}) {
  const [chips, setChips] = useState<Set<string>>(new Set());
  const [text, setText] = useState("");
  const [profileId, setProfileId] = useState<string | null>(activeProfileId);
  useEffect(() => {
    if (!open) return;
    setChips(new Set());
    setText("");
    setProfileId(activeProfileId);
  }, [open, activeProfileId]);
  const submit = () => {
    if (busy) return;
    onSubmit(regenerateInstruction(text, chips), profileId);
  };
  return (
    <DialogShell open={open} onOpenChange={onOpenChange} title="Обновить сводку" testId="regenerate-dialog">
      <p className="mt-1 text-[13px] text-muted-foreground">Отметьте, что поменять, или напишите своими словами — соберём сводку заново.</p>
      <div role="group" aria-label="Что поменять" className="mt-4 flex flex-col gap-2">
        {ROWS.map((row) => (
          <div key={row} className="flex flex-wrap items-center gap-1.5">
            <span className="w-[72px] shrink-0 text-[12px] text-muted-foreground">{row}</span>
            {REGENERATE_CHIPS.filter((c) => c.row === row).map((c) => (
              <button
                key={c.id}
                type="button"
                aria-pressed={chips.has(c.id)}
                disabled={busy}
                onClick={() => setChips((s) => toggleChip(s, c.id))}
                className={cx(
                  "tul-focus h-7 rounded-full border px-2.5 text-[12px] disabled:opacity-50",
                  chips.has(c.id) ? "border-primary bg-primary/10 text-accent-foreground" : "border-border hover:bg-muted",
                )}
              >
                {c.label}
              </button>
            ))}
          </div>
        ))}
      </div>
      <h4 className="mt-4 mb-1.5 text-[13px] font-medium">Своими словами</h4>
      <textarea
        autoFocus
        aria-label="Своими словами"
        placeholder="Например: одним абзацем, без задач…"
        value={text}
        disabled={busy}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            submit();
          }
        }}
        className="tul-focus h-20 w-full resize-none rounded-lg border border-input bg-background p-2.5 text-[13px]"
      />
      {profiles.length > 0 && (
        <>
          <h4 className="mt-4 mb-1.5 text-[13px] font-medium">Шаблон итога</h4>
          <select
            aria-label="Шаблон итога"
            value={profileId ?? ""}
            disabled={busy}
            onChange={(e) => setProfileId(e.target.value || null)}
            className="tul-focus h-9 w-full rounded-lg border border-input bg-background px-2 text-[13px]"
          >
            {profiles.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
                {p.id === activeProfileId ? " · активный" : ""}
              </option>
            ))}
          </select>
        </>
      )}
      <div className="mt-5 flex justify-end">
        <button type="button" onClick={submit} disabled={busy} className="tul-focus inline-flex h-9 items-center gap-1.5 rounded-lg bg-primary px-4 text-[13px] font-medium text-primary-foreground">
          <Icon name="refresh" className={cx("!text-[16px]", busy && "animate-spin")} />
          Обновить
        </button>
      </div>
    </DialogShell>
  );
}

type Part = "summary" | "transcript" | "chat";
const PARTS: [Part, string][] = [
  ["summary", "Сводка"],
  ["transcript", "Транскрипт"],
  ["chat", "Чат"],
];

export function SendByEmailDialog({
  meetingId,
  open,
  onOpenChange,
  accountEmail,
  exists,
}: {
  meetingId: string;
  open: boolean;
  onOpenChange: (v: boolean) => void;
  accountEmail: string;
  exists: Record<Part, boolean>;
}) {
  const [recipient, setRecipient] = useState(accountEmail);
  const [selected, setSelected] = useState<Part[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const key = useRef("");
  const existsRef = useRef(exists);
  existsRef.current = exists;
  useEffect(() => {
    if (!open) return;
    const ex = existsRef.current;
    setRecipient(accountEmail);
    const first = ex.summary ? "summary" : PARTS.map(([p]) => p).find((p) => ex[p]);
    setSelected(first ? [first] : []);
    key.current = newIdempotencyKey();
    setError(null);
  }, [open, accountEmail]);
  const submit = async () => {
    if (!recipient.trim() || selected.length === 0 || sending) return;
    setSending(true);
    setError(null);
    try {
      await backendApi.emailMeeting(meetingId, { recipient: recipient.trim(), sections: selected, idempotency_key: key.current });
      onOpenChange(false);
      toast.success("Письмо отправлено");
    } catch (e) {
      const text = errorText(e, "Письмо не отправлено. Попробуйте ещё раз.");
      setError(text);
      if (emailNeedsNewKey(text) || emailNeedsNewKey(typeof e === "string" ? e : "")) key.current = newIdempotencyKey();
    } finally {
      setSending(false);
    }
  };
  return (
    <DialogShell
      open={open}
      onOpenChange={onOpenChange}
      closable={!sending}
      title="Отправить материалы встречи"
      description="Выберите сохранённые разделы, которые нужно включить в письмо."
      testId="email-dialog"
    >
      <form
        className="mt-4 flex flex-col gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="flex flex-col gap-1.5 text-[13px] font-medium">
          Email получателя
          <input
            type="email"
            required
            value={recipient}
            onChange={(e) => setRecipient(e.target.value)}
            className="tul-focus h-9 rounded-lg border border-input bg-background px-2.5 text-[13px] font-normal"
          />
        </label>
        <fieldset className="flex flex-col gap-1.5">
          <legend className="mb-1.5 text-[13px] font-medium">Что отправить</legend>
          {PARTS.map(([p, label]) => (
            <label key={p} className={cx("flex items-center gap-2 text-[13px]", !exists[p] && "text-muted-foreground")}>
              <input
                type="checkbox"
                disabled={!exists[p]}
                checked={selected.includes(p)}
                onChange={(e) => setSelected((s) => (e.target.checked ? [...s.filter((x) => x !== p), p] : s.filter((x) => x !== p)))}
              />
              {label}
              {!exists[p] && " — пусто"}
            </label>
          ))}
        </fieldset>
        {error && (
          <p role="alert" data-testid="email-error" className="text-[13px] text-destructive">
            {error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <button type="button" disabled={sending} onClick={() => onOpenChange(false)} className="tul-focus h-9 rounded-lg border border-border px-3 text-[13px] hover:bg-muted disabled:opacity-50">
            Отмена
          </button>
          <button
            type="submit"
            disabled={sending || !recipient.trim() || selected.length === 0}
            className="tul-focus h-9 rounded-lg bg-primary px-4 text-[13px] font-medium text-primary-foreground disabled:opacity-50"
          >
            {sending ? "Отправляем…" : "Отправить"}
          </button>
        </div>
      </form>
    </DialogShell>
  );
}

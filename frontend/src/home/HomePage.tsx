// The page at "/": where a meeting begins. Title bar with "Начать" and "Невидимка", the card that
// says what is missing when the computer's sound cannot be recorded, and the meetings list.

import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { useCallback, useRef, useState } from "react";
import { toast } from "sonner";
import { backendApi, meetingAlreadyActiveId } from "../shared";
import { MeetingsList, useMeetingsList } from "./meetings/MeetingsList";
import { pathSegment } from "./links";
import { missingText, startBlockedReason, useMeetingPermissions } from "./permissions";
import { startMeetingFlow, type PermissionStatus } from "./startFlow";
import { HomeTitleBar } from "./titleBar";
import { cx, HoverHint, Icon, StartButton } from "./homeUi";
import { useAlive, useEvent, useRefreshOnReturn } from "./hooks";

/// The capture-hiding state last seen anywhere on this page; a newly mounted page starts from it.
let lastKnownStealth = true;

const tiles: { key: keyof PermissionStatus; label: string; icon: string; granted: (s: PermissionStatus) => boolean }[] = [
  { key: "microphone", label: "Микрофон", icon: "mic", granted: (s) => s.microphone === "authorized" },
  { key: "system_audio", label: "Системный звук", icon: "volume_up", granted: (s) => s.system_audio === "authorized" },
  { key: "screen_recording", label: "Экран", icon: "desktop_windows", granted: (s) => s.screen_recording === true },
];

export function PermissionsCard({ status, busy, error, onRequest }: { status: PermissionStatus | null; busy: boolean; error: string | null; onRequest: () => void }) {
  if (!status || status.ready) return null;
  return (
    <section aria-label="Подготовьте Tulor Assistant к встречам" data-testid="permissions-card" className="mb-6 rounded-xl border border-border bg-card p-5">
      <h2 className="text-[16px] font-semibold">Подготовьте Tulor Assistant к встречам</h2>
      <p className="mt-1 text-[13px] text-muted-foreground" data-testid="permissions-missing">
        {missingText(status)}
      </p>
      <button
        type="button"
        onClick={onRequest}
        disabled={busy}
        aria-busy={busy || undefined}
        className="tul-focus mt-3 inline-flex h-8 items-center rounded-md bg-primary px-3 text-[13px] font-medium text-primary-foreground disabled:opacity-60"
      >
        {busy ? "Проверяем…" : "Проверить снова"}
      </button>
      <div className="mt-4 grid grid-cols-3 gap-3">
        {tiles.map((t) => {
          const ok = t.granted(status);
          return (
            <div key={t.key} className="flex items-center gap-2.5">
              <span className={cx("inline-flex size-8 items-center justify-center rounded-lg", ok ? "bg-success text-white" : "bg-muted text-muted-foreground")}>
                <Icon name={ok ? "check" : t.icon} className="!text-[18px]" />
              </span>
              <span className="flex flex-col leading-tight">
                <span className="text-[13px] font-medium">{t.label}</span>
                <span className="text-[12px] text-muted-foreground">{ok ? "Доступен" : "Недоступен"}</span>
              </span>
            </div>
          );
        })}
      </div>
      {error && (
        <p role="alert" className="mt-3 text-[13px] text-destructive">
          {error}
        </p>
      )}
    </section>
  );
}

// Capture hiding on this system keeps the windows out of the taskbar and on every workspace; it
// cannot stop other programs from capturing the screen, and the texts say so.
const STEALTH_HINT = "Убрать окна приложения с панели задач и показывать их на всех рабочих столах. Запись и демонстрация экрана их всё равно увидят.";

function StealthButton() {
  const [stealth, setStealth] = useState(lastKnownStealth);
  const busy = useRef(false);
  const shown = useRef(stealth);
  shown.current = stealth;
  const take = (v: boolean) => {
    lastKnownStealth = v;
    setStealth(v);
  };
  useRefreshOnReturn(() => {
    backendApi.getStealthMode().then(
      (v) => typeof v === "boolean" && take(v),
      () => {},
    );
  });
  useEvent(
    (h) => backendApi.onStealthChanged(h),
    (v) => typeof v === "boolean" && take(v),
    (e) => console.error("[home] stealth listen failed:", e),
  );
  const press = async () => {
    if (busy.current) return;
    const old = shown.current;
    const next = !old;
    take(next);
    busy.current = true;
    try {
      await backendApi.setStealthMode(next);
    } catch (e) {
      lastKnownStealth = old;
      if (shown.current === next) setStealth(old);
      console.error("[home] set_stealth_mode:", e);
      toast.error("Не удалось переключить невидимку");
    } finally {
      busy.current = false;
    }
  };
  return (
    <HoverHint label={STEALTH_HINT} side="bottom">
      <button
        type="button"
        data-testid="stealth"
        aria-pressed={stealth}
        aria-label="Невидимка — убрать приложение с панели задач"
        onClick={() => void press()}
        className={cx(
          "tul-focus inline-flex h-9 items-center gap-1.5 rounded-full border px-3 text-[13px] font-medium",
          stealth ? "border-primary/40 bg-primary/10 text-accent-foreground" : "border-border bg-muted text-muted-foreground",
        )}
      >
        <Icon name="visibility_off" className="!text-[18px]" />
        Невидимка
      </button>
    </HoverHint>
  );
}

function ReplaceActiveMeetingDialog({ open, onCancel, onConfirm }: { open: boolean; onCancel: () => void; onConfirm: () => void }) {
  return (
    <AlertDialog.Root open={open} onOpenChange={(v) => !v && onCancel()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <AlertDialog.Content
          data-testid="replace-dialog"
          className="fixed top-1/2 left-1/2 z-50 w-[min(420px,92vw)] -translate-x-1/2 -translate-y-1/2 rounded-xl border border-border bg-popover p-5 text-popover-foreground shadow-xl"
        >
          <AlertDialog.Title className="text-[16px] font-semibold">Начать новую встречу?</AlertDialog.Title>
          <AlertDialog.Description className="mt-2 text-[13px] text-muted-foreground">
            Предыдущая встреча всё ещё активна. Мы завершим её и начнём новую.
          </AlertDialog.Description>
          <div className="mt-5 flex justify-end gap-2">
            <AlertDialog.Cancel className="tul-focus h-8 rounded-md border border-border px-3 text-[13px] hover:bg-muted">Отмена</AlertDialog.Cancel>
            <AlertDialog.Action className="tul-focus h-8 rounded-md bg-primary px-3 text-[13px] font-medium text-primary-foreground" onClick={onConfirm}>
              Завершить и начать
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

export function HomePage() {
  const perms = useMeetingPermissions();
  const list = useMeetingsList();
  const [meetingActive, setMeetingActive] = useState(false);
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const [replaceMeetingId, setReplaceMeetingId] = useState<string | null>(null);
  const activeRef = useRef(false);
  activeRef.current = meetingActive;
  const alive = useAlive();

  useRefreshOnReturn(() => {
    backendApi.meetingActive().then(
      (v) => alive.current && typeof v === "boolean" && setMeetingActive(v),
      () => {},
    );
  });

  const startMeeting = useCallback(
    async (previousMeetingId: string | null = null) => {
      if (activeRef.current) return;
      setStartError(null);
      setStarting(true);
      setMeetingActive(true);
      activeRef.current = true;
      const outcome = await startMeetingFlow(
        {
          prepareForMeeting: perms.prepareForMeeting,
          createMeeting: () => backendApi.createMeeting(),
          // The meeting being replaced keeps the duration the back end recorded for it.
          finishMeeting: (id) => backendApi.meetingsApiRequest("PATCH", `/api/meetings/${pathSegment(id)}/finish`, {}),
          deleteMeeting: (id) => backendApi.deleteMeeting(id),
          openOverlay: (id) => backendApi.openOverlay(id),
          alreadyActiveId: meetingAlreadyActiveId,
        },
        previousMeetingId,
      );
      if (!alive.current) return;
      if (outcome.kind !== "started") {
        setMeetingActive(false);
        activeRef.current = false;
      }
      if (outcome.kind === "replace") setReplaceMeetingId(outcome.activeId);
      if (outcome.kind === "failed") setStartError(outcome.error);
      setStarting(false);
    },
    [perms.prepareForMeeting],
  );

  const label = starting ? "Начинаем…" : meetingActive ? "Идёт встреча" : "Начать";
  const reason = meetingActive && !starting ? "Идёт встреча, сначала завершите её" : perms.missing && !starting ? startBlockedReason(perms.status) : null;
  const start = (
    <HoverHint label={reason} side="bottom" align="end" enabled={reason !== null}>
      <StartButton testId="start-meeting" label={label} busy={starting} disabled={starting || meetingActive || perms.missing} onClick={() => void startMeeting()} />
    </HoverHint>
  );

  return (
    <div className="flex h-screen flex-col" data-testid="home-page">
      <HomeTitleBar title="Встречи" searchAction={start} secondaryAction={<StealthButton />} />
      <div className="relative h-0.5 shrink-0 overflow-hidden">{list.refreshing && <div className="home-progress" data-testid="refreshing" />}</div>
      <main className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto max-w-[768px] px-8 py-6">
          <PermissionsCard status={perms.status} busy={perms.busy} error={perms.error} onRequest={() => void perms.request()} />
          {startError && (
            <p role="alert" data-testid="start-error" className="mb-3 text-right text-[12px] text-destructive">
              {startError}
            </p>
          )}
          <MeetingsList list={list} />
        </div>
      </main>
      <ReplaceActiveMeetingDialog
        open={replaceMeetingId !== null}
        onCancel={() => setReplaceMeetingId(null)}
        onConfirm={() => {
          const id = replaceMeetingId;
          setReplaceMeetingId(null);
          void startMeeting(id);
        }}
      />
    </div>
  );
}

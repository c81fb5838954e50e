// The meetings list of the home page: by day in the user's time zone, newest first; quiet refresh
// on focus and visibility; deletion with a six-second undo that is carried out even when the user
// leaves the page meanwhile.

import * as AlertDialog from "@radix-ui/react-alert-dialog";
import * as Menu from "@radix-ui/react-dropdown-menu";
import { motion, useReducedMotion } from "motion/react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { backendApi, toMeetingListItem, type MeetingListItem } from "../../shared";
import { useUserTimeZone } from "../account";
import { useAuth } from "../auth";
import { restoreAt } from "../deletions";
import { useAlive, useRefreshOnReturn } from "../hooks";
import { meetingRoute } from "../links";
import { meetingDeletions } from "../pendingDeletions";
import { closeToastWhenSettled } from "../profiles/undoToast";
import { useNavigate } from "../router";
import { errorText, formatDuration, isAuthFailure } from "../text";
import { formatClock, groupMeetingsByDay } from "../time";
import { HoverHint, Icon } from "../homeUi";

type Restore = (item: MeetingListItem, index: number) => void;
const restoreListeners = new Set<Restore>();
const restore: Restore = (item, index) => restoreListeners.forEach((fn) => fn(item, index));

const withoutPending = (items: MeetingListItem[]) => items.filter((m) => !meetingDeletions.has(m.id));

/// Deletes a meeting after the undo time; the toast offers "Вернуть" until then.
export function deleteMeetingWithUndo(item: MeetingListItem, index: number): void {
  const toastId = `meeting-del-${item.id}`;
  meetingDeletions.schedule(item.id, {
    run: () => backendApi.deleteMeeting(item.id),
    onFailed: (e) => {
      toast.dismiss(toastId);
      restore(item, index);
      console.error("[home] delete meeting:", errorText(e, "Не удалось удалить встречу"));
      toast.error("Не удалось удалить встречу");
    },
  });
  // The toast lives as long as the undo is possible: the deletion's time is the wall clock's,
  // while a toast's own timer stops whenever the window is hidden.
  toast.success("Встреча удалена", {
    id: toastId,
    duration: Infinity,
    action: {
      label: "Вернуть",
      onClick: () => {
        if (meetingDeletions.undo(item.id)) restore(item, index);
      },
    },
  });
  closeToastWhenSettled(meetingDeletions, item.id, toastId);
}

export function useMeetingsList() {
  const { logout } = useAuth();
  const alive = useAlive();
  const [meetings, setMeetings] = useState<MeetingListItem[]>([]);
  const [listStatus, setListStatus] = useState<"loading" | "ready" | "error">("loading");
  const [listError, setListError] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [deleteCandidate, setDeleteCandidate] = useState<MeetingListItem | null>(null);
  const quietRunning = useRef(false);
  const meetingsRef = useRef(meetings);
  meetingsRef.current = meetings;

  useEffect(() => {
    const fn: Restore = (item, index) => setMeetings((list) => restoreAt(list, item, index));
    restoreListeners.add(fn);
    return () => void restoreListeners.delete(fn);
  }, []);

  const fullLoad = useCallback(async () => {
    setListStatus("loading");
    setListError(null);
    try {
      const records = await backendApi.listMeetings(50, 0);
      if (!alive.current) return;
      setMeetings(withoutPending(records.map(toMeetingListItem)));
      setListStatus("ready");
    } catch (e) {
      if (!alive.current) return;
      const text = errorText(e, "Сервер недоступен");
      if (isAuthFailure(text)) {
        void logout();
        return;
      }
      setListError(text);
      setListStatus("error");
    }
  }, [alive, logout]);

  const quietRefresh = useCallback(
    async (silent: boolean) => {
      if (quietRunning.current) return;
      quietRunning.current = true;
      if (!silent) setRefreshing(true);
      try {
        const records = await backendApi.listMeetings(50, 0);
        if (alive.current) setMeetings(withoutPending(records.map(toMeetingListItem)));
      } catch (e) {
        console.warn("[home] тихий refresh не удался:", e);
      } finally {
        quietRunning.current = false;
        if (alive.current) setRefreshing(false);
      }
    },
    [alive],
  );

  useRefreshOnReturn((why) => {
    if (why === "mount") void fullLoad();
    else void quietRefresh(why === "focus");
  });

  const confirmDelete = useCallback((item: MeetingListItem) => {
    setDeleteCandidate(null);
    const index = meetingsRef.current.findIndex((m) => m.id === item.id);
    setMeetings((list) => list.filter((m) => m.id !== item.id));
    deleteMeetingWithUndo(item, index);
  }, []);

  return { meetings, listStatus, listError, refreshing, fullLoad, deleteCandidate, setDeleteCandidate, confirmDelete };
}

export type MeetingsListState = ReturnType<typeof useMeetingsList>;

function Skeleton() {
  return (
    <div role="status" aria-label="Загрузка встреч" className="flex flex-col gap-6">
      {[4, 3].map((rows, g) => (
        <div key={g} className="flex flex-col gap-2">
          <div className="h-3 w-20 animate-pulse rounded bg-muted" />
          {Array.from({ length: rows }, (_, i) => (
            <div key={i} className="flex h-12 items-center gap-3 rounded-lg px-3">
              <div className="h-3.5 w-[44%] animate-pulse rounded bg-muted" />
              <div className="ml-auto h-3 w-10 animate-pulse rounded bg-muted" />
              <div className="h-6 w-16 animate-pulse rounded-full bg-muted" />
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}

function MeetingRow({ meeting, zone, onDelete, onOpen }: { meeting: MeetingListItem; zone: string | null; onDelete: (id: string) => void; onOpen: (id: string) => void }) {
  const titleRef = useRef<HTMLSpanElement>(null);
  const [cut, setCut] = useState(false);
  useLayoutEffect(() => {
    const el = titleRef.current;
    if (!el) return;
    const measure = () => setCut(el.scrollWidth > el.clientWidth);
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    measure();
    return () => ro.disconnect();
  }, [meeting.title]);
  // The row is two controls side by side (opening the meeting, its actions menu), never one inside the other.
  return (
    <div data-testid="meeting-row" data-meeting-id={meeting.id} className="group flex h-12 items-center gap-1 rounded-lg pr-3 hover:bg-muted">
      <button
        type="button"
        onClick={() => onOpen(meeting.id)}
        className="tul-focus flex h-full min-w-0 flex-1 cursor-pointer items-center gap-3 rounded-lg pl-3 text-left"
      >
        <HoverHint label={meeting.title} side="bottom" align="start" enabled={cut}>
          <span ref={titleRef} className="min-w-0 flex-1 truncate text-[14px] font-semibold">
            {meeting.title}
          </span>
        </HoverHint>
        <span className="ml-auto shrink-0 text-[13px] text-muted-foreground tabular-nums">{formatClock(meeting.startedAt, zone)}</span>
        <span className="flex w-[90px] shrink-0 justify-end">
          <span className="inline-flex items-center gap-1 rounded-full bg-muted px-2 py-0.5 text-[12px] text-muted-foreground tabular-nums">
            <Icon name="schedule" className="!text-[14px]" />
            {formatDuration(meeting.durationSec)}
          </span>
        </span>
      </button>
      <Menu.Root>
        <Menu.Trigger asChild>
          <button
            type="button"
            aria-label="Действия со встречей"
            className="tul-focus inline-flex size-7 shrink-0 items-center justify-center rounded-md text-muted-foreground hover:bg-background"
          >
            <Icon name="more_horiz" className="!text-[18px]" />
          </button>
        </Menu.Trigger>
        <Menu.Portal>
          <Menu.Content align="end" className="z-50 min-w-[160px] rounded-lg border border-border bg-popover p-1 shadow-lg" onClick={(e) => e.stopPropagation()}>
            <Menu.Item
              onSelect={() => onDelete(meeting.id)}
              className="flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-[13px] text-destructive outline-none data-[highlighted]:bg-muted"
            >
              <Icon name="delete" className="!text-[16px]" />
              Удалить
            </Menu.Item>
          </Menu.Content>
        </Menu.Portal>
      </Menu.Root>
    </div>
  );
}

function DeleteDialog({ candidate, onCancel, onConfirm }: { candidate: MeetingListItem | null; onCancel: () => void; onConfirm: (m: MeetingListItem) => void }) {
  const title = candidate?.title ?? "";
  return (
    <AlertDialog.Root open={candidate !== null} onOpenChange={(v) => !v && onCancel()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <AlertDialog.Content
          data-testid="delete-dialog"
          className="fixed top-1/2 left-1/2 z-50 w-[min(420px,92vw)] -translate-x-1/2 -translate-y-1/2 rounded-xl border border-border bg-popover p-5 text-popover-foreground shadow-xl"
        >
          <AlertDialog.Title className="text-[16px] font-semibold">Удалить встречу?</AlertDialog.Title>
          <AlertDialog.Description className="mt-2 text-[13px] text-muted-foreground">
            {title ? `«${title}» ` : ""}будет удалена вместе со всей историей без возможности восстановления.
          </AlertDialog.Description>
          <div className="mt-5 flex justify-end gap-2">
            <AlertDialog.Cancel className="tul-focus h-8 rounded-md border border-border px-3 text-[13px] hover:bg-muted">Отмена</AlertDialog.Cancel>
            <AlertDialog.Action
              className="tul-focus h-8 rounded-md bg-destructive px-3 text-[13px] font-medium text-destructive-foreground"
              onClick={() => candidate && onConfirm(candidate)}
            >
              Удалить
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

export function MeetingsList({ list }: { list: MeetingsListState }) {
  const zone = useUserTimeZone();
  const navigate = useNavigate();
  const reduced = useReducedMotion();
  const open = (id: string) => navigate(meetingRoute(id));
  const askDelete = (id: string) => setCandidate(id);
  const setCandidate = (id: string) => list.setDeleteCandidate(list.meetings.find((m) => m.id === id) ?? null);

  let body;
  if (list.listStatus === "loading") body = <Skeleton />;
  else if (list.listStatus === "error")
    body = (
      <div className="flex flex-col items-center gap-2 py-16 text-center" data-testid="list-error">
        <p className="text-[15px] font-medium">Не удалось загрузить встречи</p>
        <p className="text-[12px] text-muted-foreground">{list.listError ?? "Неизвестная ошибка"}</p>
        <button type="button" onClick={() => void list.fullLoad()} className="tul-focus mt-2 h-8 rounded-md border border-border px-3 text-[13px] hover:bg-muted">
          Повторить
        </button>
      </div>
    );
  else if (list.meetings.length === 0)
    body = (
      <div className="flex flex-col items-center gap-3 py-16 text-center" data-testid="list-empty">
        <span className="inline-flex size-14 items-center justify-center rounded-full bg-muted text-muted-foreground">
          <Icon name="calendar_today" className="!text-[26px]" />
        </span>
        <p className="text-[15px] font-medium">Пока нет встреч</p>
        <p className="max-w-[420px] text-[13px] text-muted-foreground">
          После разговора встреча появится здесь с транскриптом и итогом. Нажмите «Начать» вверху, чтобы записать первую.
        </p>
      </div>
    );
  else {
    const groups = groupMeetingsByDay(list.meetings, zone);
    body = (
      <div className="flex flex-col gap-6" data-testid="meetings-list">
        {groups.map((g, i) => (
          <motion.section
            key={g.date}
            data-testid="day-group"
            initial={reduced ? { opacity: 0 } : { opacity: 0, y: 8 }}
            animate={{ opacity: 1, y: 0 }}
            transition={reduced ? { duration: 0.12 } : { duration: 0.3, ease: [0.22, 1, 0.36, 1], delay: 0.03 + i * 0.05 }}
          >
            <h2 className="mb-1 px-3 text-[12px] font-medium text-muted-foreground">
              <time dateTime={g.date}>{g.label}</time>
            </h2>
            {g.meetings.map((m) => (
              <MeetingRow key={m.id} meeting={m} zone={zone} onOpen={open} onDelete={askDelete} />
            ))}
          </motion.section>
        ))}
      </div>
    );
  }
  return (
    <>
      {body}
      <DeleteDialog candidate={list.deleteCandidate} onCancel={() => list.setDeleteCandidate(null)} onConfirm={list.confirmDelete} />
    </>
  );
}

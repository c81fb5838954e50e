// The meetings search: a field in the title bar that opens a command palette with the recent
// meetings, the recent searches and the search over the meetings' content.

import * as Dialog from "@radix-ui/react-dialog";
import { Command } from "cmdk";
import { useEffect, useRef, useState } from "react";
import { backendApi, toMeetingListItem, type MeetingListItem } from "../../shared";
import { useUserTimeZone } from "../account";
import { meetingRoute } from "../links";
import { clearRecentSearches, readRecentSearches, rememberSearch } from "./recentSearches";
import { useNavigate } from "../router";
import { effectiveQuery, SearchRunner, type SearchView } from "./search";
import { formatShortDate } from "../time";
import { Icon } from "../homeUi";

export const SEARCH_SHORTCUT = "Ctrl+Alt+F";

function isEditable(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || (el as HTMLElement).isContentEditable;
}

const TABBABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex], [contenteditable="true"]';

/// The control that Tab (or Shift+Tab) reaches from `from` in the page's order, leaving out
/// anything inside `skip` (the palette itself); null at either end.
function tabNeighbour(from: Element, direction: 1 | -1, skip: Element | null): HTMLElement | null {
  const all = Array.from(document.querySelectorAll<HTMLElement>(TABBABLE)).filter(
    (el) =>
      el === from ||
      (el.tabIndex >= 0 &&
        !skip?.contains(el) &&
        !el.closest("[inert]") &&
        el.getClientRects().length > 0 &&
        getComputedStyle(el).visibility !== "hidden"),
  );
  const at = all.indexOf(from as HTMLElement);
  return at < 0 ? null : (all[at + direction] ?? null);
}

const itemClass = "flex cursor-default items-center gap-2 rounded-md px-2 py-2 text-[13px] data-[selected=true]:bg-muted data-[disabled=true]:opacity-60";

function MeetingItem({ m, zone, onPick }: { m: MeetingListItem; zone: string | null; onPick: (m: MeetingListItem) => void }) {
  return (
    <Command.Item value={`meeting-${m.id}`} onSelect={() => onPick(m)} className={itemClass} data-testid="search-result">
      <Icon name="calendar_today" className="!text-[16px] text-muted-foreground" />
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="flex items-center gap-2">
          <span className="truncate font-medium">{m.title || "Без названия"}</span>
          <span className="ml-auto shrink-0 text-[12px] text-muted-foreground">{formatShortDate(m.startedAt, zone)}</span>
        </span>
        {m.description && <span className="truncate text-[12px] text-muted-foreground">{m.description}</span>}
      </span>
    </Command.Item>
  );
}

export function SearchPalette({ presentation = "field" }: { presentation?: "field" }) {
  const navigate = useNavigate();
  const zone = useUserTimeZone();
  const field = useRef<HTMLInputElement>(null);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [recentSearches, setRecentSearches] = useState<string[]>([]);
  const [recentMeetings, setRecentMeetings] = useState<MeetingListItem[]>([]);
  const [view, setView] = useState<SearchView<MeetingListItem>>({ results: [], searching: false, failed: false });
  const [wide, setWide] = useState(() => window.innerWidth >= 1040);
  const [runner] = useState(
    () => new SearchRunner<MeetingListItem>(async (q) => (await backendApi.searchMeetings(q)).map(toMeetingListItem), setView),
  );
  const openGen = useRef(0);
  const content = useRef<HTMLDivElement>(null);
  // Where focus goes when the palette closes: back to the field (Escape), on to the control after
  // it or before it (Tab, Shift+Tab), or nowhere in particular (a pick, a click outside).
  const leaveTo = useRef<"field" | 1 | -1 | null>(null);
  // Focus put back on the field by Escape must not open the palette again.
  const quietFocus = useRef(false);

  useEffect(() => () => runner.dispose(), [runner]);
  useEffect(() => runner.update(query), [runner, query]);

  useEffect(() => {
    const onResize = () => setWide(window.innerWidth >= 1040);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const openPalette = () => setOpen(true);

  const afterClose = (e: Event) => {
    e.preventDefault();
    const to = leaveTo.current;
    leaveTo.current = null;
    const input = field.current;
    if (to === null || !input) return;
    if (to === "field") {
      quietFocus.current = true;
      input.focus();
      quietFocus.current = false;
      return;
    }
    const next = tabNeighbour(input, to, content.current);
    if (next) next.focus();
    else input.blur();
  };

  useEffect(() => {
    if (!open) return;
    const gen = ++openGen.current;
    setRecentSearches(readRecentSearches());
    setRecentMeetings([]);
    backendApi.listMeetings(50, 0).then(
      (list) => gen === openGen.current && setRecentMeetings(list.map(toMeetingListItem)),
      (e) => console.warn("[search] listMeetings failed:", e),
    );
    return () => {
      openGen.current++;
    };
  }, [open]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.code === "KeyF" && e.ctrlKey && e.altKey && !e.metaKey) {
        e.preventDefault();
        field.current?.focus();
        setOpen(true);
        return;
      }
      if (e.key === "/" && !e.ctrlKey && !e.metaKey && !e.altKey && !isEditable(document.activeElement)) {
        e.preventDefault();
        setOpen(true);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const close = () => {
    setOpen(false);
    setQuery("");
  };

  const pick = (m: MeetingListItem) => {
    if (query.trim()) rememberSearch(query);
    close();
    navigate(meetingRoute(m.id));
  };

  const q = effectiveQuery(query);
  const searchable = q.length >= 2;

  return (
    <>
      {presentation === "field" && (
        <label className="flex h-8 items-center gap-1.5 rounded-lg border border-border bg-muted px-2 text-muted-foreground focus-within:border-ring">
          <Icon name="search" className="!text-[16px]" />
          <input
            ref={field}
            data-testid="search-field"
            type="text"
            aria-label="Поиск по встречам"
            placeholder="Поиск по встречам"
            value={open ? "" : query}
            onFocus={() => !quietFocus.current && openPalette()}
            // A click on the field that kept focus after Escape opens the palette too.
            onClick={() => !open && openPalette()}
            onChange={(e) => {
              setQuery(e.target.value);
              openPalette();
            }}
            className="min-w-0 flex-1 bg-transparent text-[13px] text-foreground outline-none placeholder:text-muted-foreground"
          />
          {wide && <kbd className="shrink-0 rounded border border-border px-1 font-sans text-[10px]">{SEARCH_SHORTCUT}</kbd>}
        </label>
      )}
      <Dialog.Root open={open} onOpenChange={(v) => (v ? setOpen(true) : close())}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-50 bg-black/30" />
          <Dialog.Content
            ref={content}
            data-testid="search-palette"
            aria-describedby={undefined}
            onEscapeKeyDown={() => (leaveTo.current = "field")}
            // Tab leaves the palette for the page's next control (the palette holds no other stop
            // of its own: its list is walked with the arrow keys), Shift+Tab for the one before.
            onKeyDown={(e) => {
              if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey) return;
              e.preventDefault();
              leaveTo.current = e.shiftKey ? -1 : 1;
              close();
            }}
            // Focus never lands on the field by itself, which would open the palette again.
            onCloseAutoFocus={afterClose}
            className="fixed top-[12vh] left-1/2 z-50 w-[min(560px,92vw)] -translate-x-1/2 overflow-hidden rounded-xl border border-border bg-popover text-popover-foreground shadow-2xl"
          >
            <Dialog.Title className="sr-only">Поиск</Dialog.Title>
            <Dialog.Description className="sr-only">Найдите встречу, раздел или недавний поиск</Dialog.Description>
            <Command shouldFilter={false} label="Поиск">
              <div className="flex items-center gap-2 border-b border-border px-3">
                <Icon name="search" className="!text-[18px] text-muted-foreground" />
                <Command.Input
                  data-testid="search-input"
                  autoFocus
                  value={query}
                  onValueChange={setQuery}
                  placeholder="Поиск встреч и разделов…"
                  className="h-11 flex-1 bg-transparent text-[14px] outline-none placeholder:text-muted-foreground"
                />
              </div>
              <Command.List className="h-[360px] overflow-y-auto p-1.5">
                <Command.Empty className="py-8 text-center text-[13px] text-muted-foreground">Ничего не найдено.</Command.Empty>
                {q === "" && (
                  <>
                    {recentMeetings.length > 0 && (
                      <Command.Group heading="Недавние встречи" className="home-cmd-group">
                        {recentMeetings.slice(0, 5).map((m) => (
                          <MeetingItem key={m.id} m={m} zone={zone} onPick={pick} />
                        ))}
                      </Command.Group>
                    )}
                    {recentSearches.length > 0 && (
                      <Command.Group heading="Недавние поиски" className="home-cmd-group">
                        {recentSearches.map((s) => (
                          <Command.Item key={s} value={`recent-${s}`} onSelect={() => setQuery(s)} className={itemClass} data-testid="recent-search">
                            <Icon name="history" className="!text-[16px] text-muted-foreground" />
                            {s}
                          </Command.Item>
                        ))}
                        <Command.Item
                          value="clear-recent"
                          onSelect={() => {
                            clearRecentSearches();
                            setRecentSearches([]);
                          }}
                          className={itemClass}
                        >
                          <Icon name="delete_sweep" className="!text-[16px] text-muted-foreground" />
                          Очистить историю
                        </Command.Item>
                      </Command.Group>
                    )}
                  </>
                )}
                {q !== "" && searchable && (view.searching || view.failed || view.results.length > 0) && (
                  <Command.Group heading="Встречи" className="home-cmd-group" data-testid="search-group">
                    {view.searching && view.results.length === 0 ? (
                      <Command.Item disabled value="searching" className={itemClass}>
                        Ищу по содержимому…
                      </Command.Item>
                    ) : !view.searching && view.failed && view.results.length === 0 ? (
                      <Command.Item disabled value="failed" className={itemClass}>
                        Не удалось выполнить поиск — проверьте соединение
                      </Command.Item>
                    ) : (
                      view.results.map((m) => <MeetingItem key={m.id} m={m} zone={zone} onPick={pick} />)
                    )}
                  </Command.Group>
                )}
              </Command.List>
            </Command>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </>
  );
}

// The assistant profiles dialog: the list, templates, the editor (saved after each pause in typing),
// activation and deletion with undo.
import * as Menu from "@radix-ui/react-dropdown-menu";
import { useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { backendApi } from "../../shared";
import { createListeners } from "../../shared/store";
import { KbPreviewCard, KbReadOnlyCard, KnowledgeBaseCard } from "../kb/KnowledgeBaseCard";
import { Button, Icon, IconButton, ModalFrame, Skeleton, Spinner, Stagger } from "../settings/dialogUi";
import { cx, errorText } from "../settings/util";
import {
  DEFAULT_NOTE_SECTIONS,
  MAX_PROMPT_CHARS,
  PROFILE_TEMPLATES,
  restoreAt,
  SAVE_PAUSE_MS,
  toProfile,
  type Profile,
  type ProfilePatch,
  type ProfileTemplate,
} from "./model";
import { NoteSectionsEditor } from "./NoteSections";
import { profileDeletions } from "../pendingDeletions";
import { showUndoToast } from "./undoToast";
import { knownProfiles, listProfiles, mergeRefresh, rememberProfiles } from "./knownProfiles";
import { SettingsEnvContext } from "../settings/env";

const api = {
  list: listProfiles,
  create: async (fields: Record<string, unknown>) => toProfile(await backendApi.createProfile(fields as never)),
  patch: (id: string, fields: ProfilePatch) => backendApi.updateProfile(id, fields as never),
  remove: (id: string) => backendApi.deleteProfile(id),
  activate: (id: string) => backendApi.setActiveProfile(id),
};

// Deletions waiting out their undo time (or being sent) outlive the dialog: one opened again
// meanwhile hides the profile, and takes the undo or the committed list from whichever dialog
// started it.
const deletionKey = (id: string) => "profdel-" + id;
const deletionPending = (id: string) => profileDeletions.has(deletionKey(id));
type DeletionEvent =
  | { kind: "restore"; profile: Profile; index: number }
  | { kind: "fresh"; list: Profile[]; newActive: string | null }
  | { kind: "failed"; profile: Profile; text: string }
  | { kind: "error"; text: string };
const deletionEvents = createListeners<[DeletionEvent]>();
const announce = deletionEvents.notify;

/// Edits wait for a pause before they go out; every profile has its own pending fields and timer.
function usePendingPatches(onError: (text: string | null) => void) {
  const pending = useRef(new Map<string, { fields: ProfilePatch; timer: ReturnType<typeof setTimeout> | null }>());

  const flush = useCallback(
    async (id: string): Promise<boolean> => {
      const entry = pending.current.get(id);
      if (!entry) return true;
      if (entry.timer) clearTimeout(entry.timer);
      pending.current.delete(id);
      if (Object.keys(entry.fields).length === 0) return true;
      try {
        await api.patch(id, entry.fields);
        onError(null);
        return true;
      } catch (e) {
        // Keep the fields that failed (newer edits win) so the next flush sends them again.
        const now = pending.current.get(id);
        pending.current.set(id, { fields: { ...entry.fields, ...(now?.fields ?? {}) }, timer: now?.timer ?? null });
        onError(errorText(e));
        return false;
      }
    },
    [onError],
  );

  const edit = useCallback(
    (id: string, fields: ProfilePatch) => {
      const entry = pending.current.get(id) ?? { fields: {}, timer: null };
      if (entry.timer) clearTimeout(entry.timer);
      entry.fields = { ...entry.fields, ...fields };
      entry.timer = setTimeout(() => void flush(id), SAVE_PAUSE_MS);
      pending.current.set(id, entry);
    },
    [flush],
  );

  const flushAll = useCallback(async () => {
    const results = await Promise.all(Array.from(pending.current.keys()).map((id) => flush(id)));
    return results.every(Boolean);
  }, [flush]);

  // When the dialog goes away for another reason, nothing typed is dropped; a failure is shown.
  useEffect(() => {
    const map = pending.current;
    const onHide = () => document.visibilityState === "hidden" && void flushAll();
    document.addEventListener("visibilitychange", onHide);
    return () => {
      document.removeEventListener("visibilitychange", onHide);
      for (const [id, entry] of map) {
        if (entry.timer) clearTimeout(entry.timer);
        if (Object.keys(entry.fields).length === 0) continue;
        api.patch(id, entry.fields).catch((e) => {
          console.error("[profiles] flush-on-unmount failed:", e);
          toast.error("Не удалось сохранить изменения: " + errorText(e));
        });
      }
      map.clear();
    };
  }, [flushAll]);

  return { edit, flush, flushAll };
}

function ActiveBadge({ active, onActivate }: { active: boolean; onActivate: () => void }) {
  if (active)
    return (
      <span data-testid="active-badge" className="inline-flex shrink-0 items-center gap-1 rounded-full bg-success/15 px-2.5 py-1 text-[12px] font-medium text-success">
        <Icon name="check" className="!text-[14px]" /> Активный
      </span>
    );
  return (
    <Button size="sm" onClick={onActivate} data-testid="make-active">
      Сделать активным
    </Button>
  );
}

function Card({ title, text, children }: { title: string; text: string; children?: ReactNode }) {
  return (
    <section className="rounded-xl border border-border bg-background p-4">
      <h3 className="text-[14px] font-semibold">{title}</h3>
      <p className="mt-0.5 text-[12px] text-muted-foreground">{text}</p>
      {children && <div className="mt-3">{children}</div>}
    </section>
  );
}

function PlainSections({ sections }: { sections: { title: string; hint: string }[] }) {
  return (
    <ul className="space-y-2">
      {sections.map((s, i) => (
        <li key={i} className="rounded-lg bg-muted/60 px-3 py-2">
          <div className="text-[13px] font-semibold">{s.title}</div>
          <div className="text-[12px] text-muted-foreground">{s.hint}</div>
        </li>
      ))}
    </ul>
  );
}

const INSTRUCTION_TEXT =
  "Кто ассистент в этом профиле, как отвечает и что подсказывать. Например: «Ты помощник менеджера по продажам. Подсказывай ответы на возражения и веди разговор к оплате. Коротко, без воды». Чем точнее опишете — тем полезнее подсказки.";
const SECTIONS_TEXT = "После встречи ассистент соберёт итог по этим разделам. Меняйте названия и порядок под себя.";

function ProfileEditor({
  profile,
  sectionsRevision = 0,
  preview,
  header,
  onEdit,
  onActivate,
  onDelete,
  onClose,
}: {
  profile: Profile;
  /// Changes when a refresh brought this profile other sections than the editor started from.
  sectionsRevision?: number;
  preview?: boolean;
  header?: ReactNode;
  onEdit: (fields: ProfilePatch) => void;
  onActivate: () => void;
  onDelete: () => void;
  onClose: () => void;
}) {
  return (
    <div className="flex h-full flex-col" data-testid={preview ? "template-preview" : "profile-editor"}>
      {header}
      <div className="flex items-center gap-2 border-b border-border px-6 py-4">
        {preview ? (
          <h2 className="min-w-0 flex-1 truncate font-display text-[22px] font-semibold">{profile.name}</h2>
        ) : (
          <input
            className="min-w-0 flex-1 rounded-md border border-transparent bg-transparent px-1 text-foreground font-display text-[22px] font-semibold outline-none hover:border-border focus:border-input"
            placeholder="Название профиля"
            aria-label="Название профиля"
            value={profile.name}
            onChange={(e) => onEdit({ name: e.target.value })}
          />
        )}
        {!preview && (
          <>
            <ActiveBadge active={profile.is_active} onActivate={onActivate} />
            <Menu.Root modal={false}>
              <Menu.Trigger asChild>
                <IconButton icon="more_horiz" label="Действия с профилем" />
              </Menu.Trigger>
              <Menu.Portal>
                <Menu.Content align="end" sideOffset={4} className="z-[200] min-w-44 rounded-lg border border-border bg-popover p-1 shadow-lg">
                  <Menu.Item
                    onSelect={onDelete}
                    data-testid="delete-profile"
                    className="flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-[13px] text-destructive outline-none data-[highlighted]:bg-muted"
                  >
                    <Icon name="delete" className="!text-[18px]" /> Удалить профиль
                  </Menu.Item>
                </Menu.Content>
              </Menu.Portal>
            </Menu.Root>
            <IconButton icon="close" label="Закрыть" onClick={onClose} />
          </>
        )}
      </div>
      {/* A preview holds only text: the area itself takes the focus, so the keyboard can scroll it. */}
      <div
        className="min-h-0 flex-1 overflow-y-auto px-6 py-4 outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset"
        tabIndex={preview ? 0 : undefined}
        aria-label={preview ? `Шаблон «${profile.name}»` : undefined}
        role={preview ? "region" : undefined}
      >
        <Stagger className="space-y-4">
          <Card title="Инструкция ассистенту" text={INSTRUCTION_TEXT}>
            {preview ? (
              <p className="rounded-lg bg-muted/60 p-3 text-[13px] whitespace-pre-wrap">{profile.prompt}</p>
            ) : (
              <textarea
                aria-label="Инструкция ассистенту"
                maxLength={MAX_PROMPT_CHARS}
                placeholder="Опишите роль ассистента, тон и что подсказывать…"
                className="block max-h-60 min-h-20 w-full text-foreground resize-y overflow-y-auto rounded-md border border-input bg-background p-2.5 text-[13px] outline-none focus-visible:ring-2 focus-visible:ring-ring"
                value={profile.prompt}
                onChange={(e) => onEdit({ prompt: e.target.value })}
              />
            )}
          </Card>
          {preview ? <KbPreviewCard /> : <KnowledgeBaseCard profileId={profile.id} />}
          <Card title="Шаблон итога встречи" text={SECTIONS_TEXT}>
            {preview ? (
              <PlainSections sections={profile.notes_template ?? []} />
            ) : (
              <NoteSectionsEditor key={sectionsRevision} initial={profile.notes_template} onSections={(s) => onEdit({ notes_template: s })} />
            )}
          </Card>
        </Stagger>
      </div>
    </div>
  );
}

function BaseProfileView({
  profile,
  creating,
  onActivate,
  onCreate,
  onClose,
}: {
  profile: Profile;
  creating: boolean;
  onActivate: () => void;
  onCreate: () => void;
  onClose: () => void;
}) {
  return (
    <div className="flex h-full flex-col" data-testid="base-profile">
      <div className="flex items-center gap-2 border-b border-border px-6 py-4">
        <h2 className="min-w-0 flex-1 font-display text-[22px] font-semibold">Базовый</h2>
        <ActiveBadge active={profile.is_active} onActivate={onActivate} />
        <IconButton icon="close" label="Закрыть" onClick={onClose} />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-6 py-4">
        <Stagger className="space-y-4">
          <Card title="Инструкция ассистенту" text="Универсальная инструкция по умолчанию. Базовый профиль работает сразу, без настройки.">
            <p className="flex items-center gap-2 text-[12px] text-muted-foreground">
              <Icon name="check_circle" className="!text-[16px] text-success" /> Готовая инструкция уже встроена и работает сразу
            </p>
          </Card>
          <Card title="Шаблон итога встречи" text="Стандартные разделы итога. В базовом профиле фиксированы; в своём меняйте под себя.">
            <PlainSections sections={DEFAULT_NOTE_SECTIONS} />
          </Card>
          <KbReadOnlyCard profileId={profile.id} />
          <div className="flex items-center gap-3 rounded-xl border border-dashed border-border p-4">
            <Icon name="folder_open" className="!text-[22px] text-muted-foreground" />
            <p className="min-w-0 flex-1 text-[12px] text-muted-foreground">
              Профиль подстраивает ассистента под задачу: своя инструкция, база знаний и шаблон итога. Создайте профиль под свою ситуацию.
            </p>
            <Button size="sm" variant="primary" disabled={creating} onClick={onCreate}>
              {creating ? <Spinner /> : <Icon name="add" className="!text-[16px]" />} Создать профиль
            </Button>
          </div>
        </Stagger>
      </div>
    </div>
  );
}

function ProfileTemplates({ onPreview, onBlank, onClose }: { onPreview: (t: ProfileTemplate) => void; onBlank: () => void; onClose: () => void }) {
  return (
    <div className="flex h-full flex-col" data-testid="profile-templates">
      <div className="flex items-center gap-2 border-b border-border px-6 py-4">
        <h2 className="min-w-0 flex-1 font-display text-[22px] font-semibold">Шаблоны профилей</h2>
        <IconButton icon="close" label="Закрыть" onClick={onClose} />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-6 py-4">
        <p className="mb-3 text-[13px] text-muted-foreground">Готовый шаблон заполнит инструкцию и разделы итога. Или соберите профиль с нуля.</p>
        <Stagger className="space-y-2">
          {PROFILE_TEMPLATES.map((t) => (
            <button
              key={t.name}
              type="button"
              onClick={() => onPreview(t)}
              data-testid="template-row"
              className="flex w-full items-center gap-3 rounded-lg border border-border p-3 text-left hover:bg-muted"
            >
              <span className="flex size-10 shrink-0 items-center justify-center rounded-lg bg-muted">
                <Icon name={t.icon} className="!text-[20px]" />
              </span>
              <span className="min-w-0 flex-1">
                <span className="flex items-center gap-1 text-[13px] font-semibold">
                  {t.name} <Icon name="chevron_right" className="!text-[16px] text-muted-foreground" />
                </span>
                <span className="block text-[12px] text-muted-foreground">{t.description}</span>
              </span>
            </button>
          ))}
          <button
            type="button"
            onClick={onBlank}
            data-testid="template-blank"
            className="flex w-full items-center gap-3 rounded-lg border border-dashed border-border p-3 text-left hover:bg-muted"
          >
            <span className="flex size-10 shrink-0 items-center justify-center rounded-lg bg-muted">
              <Icon name="add" className="!text-[20px]" />
            </span>
            <span className="min-w-0 flex-1">
              <span className="block text-[13px] font-semibold">Свой профиль</span>
              <span className="block text-[12px] text-muted-foreground">
                Не нашли подходящий? Соберите свой — инструкция, база знаний и шаблон итога под вашу задачу.
              </span>
            </span>
          </button>
        </Stagger>
      </div>
    </div>
  );
}

function ProfileList({
  profiles,
  selectedId,
  templatesOpen,
  creating,
  onSelect,
  onCreate,
  onTemplates,
}: {
  profiles: Profile[];
  selectedId: string;
  templatesOpen: boolean;
  creating: boolean;
  onSelect: (id: string) => void;
  onCreate: () => void;
  onTemplates: () => void;
}) {
  const row = "flex w-full items-center gap-2 rounded-md px-2.5 py-2 text-left text-[13px] outline-none focus-visible:ring-2 focus-visible:ring-ring";
  return (
    <aside className="flex w-[240px] shrink-0 flex-col border-r border-border bg-muted/30 p-3" data-testid="profile-list">
      <Button variant="primary" className="mb-3 w-full" disabled={creating} onClick={onCreate} data-testid="create-profile">
        {creating ? <Spinner /> : <Icon name="add" className="!text-[16px]" />} Создать профиль
      </Button>
      <ul className="min-h-0 flex-1 space-y-0.5 overflow-y-auto">
        {profiles.map((p) => {
          const selected = !templatesOpen && p.id === selectedId;
          return (
            <li key={p.id}>
              <button
                type="button"
                onClick={() => onSelect(p.id)}
                aria-current={selected ? "true" : undefined}
                data-testid="profile-row"
                data-active={p.is_active}
                className={cx(row, selected ? "bg-muted font-semibold" : "text-muted-foreground hover:bg-muted/60 hover:text-foreground")}
              >
                <Icon name="layers" className="!text-[18px]" />
                <span className="min-w-0 flex-1 truncate">{p.name}</span>
                {p.is_active && (
                  <span aria-label="Активный" className="inline-flex size-4 items-center justify-center rounded-full bg-success text-white">
                    <Icon name="check" className="!text-[12px]" />
                  </span>
                )}
              </button>
            </li>
          );
        })}
      </ul>
      <button
        type="button"
        onClick={onTemplates}
        data-testid="open-templates"
        aria-current={templatesOpen ? "true" : undefined}
        className={cx(row, "mt-2", templatesOpen ? "bg-muted font-semibold" : "text-muted-foreground hover:bg-muted/60")}
      >
        <Icon name="grid_view" className="!text-[18px]" /> Шаблоны профилей
      </button>
    </aside>
  );
}

function previewProfile(t: ProfileTemplate): Profile {
  return {
    id: "tpl-" + t.name,
    name: t.name,
    prompt: t.prompt,
    notes_template: t.sections,
    is_auto: false,
    is_default: false,
    is_active: false,
    sort_order: 0,
  };
}

const firstShown = (list: Profile[]) => (list.find((p) => p.is_active) ?? list[0])?.id ?? "";

export function ProfilesDialog({ onClose }: { onClose: () => void }) {
  const owner = useContext(SettingsEnvContext)?.user?.email ?? "";
  // The list last seen opens the dialog; the one fetched now refreshes it behind the user's back.
  const [initial] = useState(() => knownProfiles(owner)?.filter((p) => !deletionPending(p.id)) ?? null);
  const [profiles, setProfiles] = useState<Profile[]>(initial ?? []);
  const profilesRef = useRef(profiles);
  profilesRef.current = profiles;
  const [loading, setLoading] = useState(initial == null);
  const [error, setError] = useState<string | null>(null);
  const [selectedId, setSelectedId] = useState(() => firstShown(initial ?? []));
  // What the user has changed since the refresh was sent: edited rows, and whether a profile was
  // created, activated, deleted or brought back (the refresh is older than that list).
  const changed = useRef({ touched: new Set<string>(), structural: false });
  const [sectionsRevision, setSectionsRevision] = useState<Record<string, number>>({});
  const [templatesOpen, setTemplatesOpen] = useState(false);
  const [preview, setPreview] = useState<ProfileTemplate | null>(null);
  const [creating, setCreating] = useState(false);
  const closeFailed = useRef(false);
  const { edit, flush, flushAll } = usePendingPatches(setError);

  useEffect(() => {
    let gone = false;
    const wasLoaded = initial != null;
    // Not remembered here: the dialog's own list is remembered, and a refresh it drops is older.
    api
      .list()
      .then((all) => {
        if (gone) return;
        const fresh = all.filter((p) => !deletionPending(p.id));
        const { touched, structural } = changed.current;
        const list = mergeRefresh(profilesRef.current, fresh, touched, structural);
        if (!list) return;
        const before = new Map(profilesRef.current.map((p) => [p.id, p]));
        const moved = list.filter((p) => before.has(p.id) && JSON.stringify(before.get(p.id)!.notes_template) !== JSON.stringify(p.notes_template));
        if (moved.length)
          setSectionsRevision((r) => ({ ...r, ...Object.fromEntries(moved.map((p) => [p.id, (r[p.id] ?? 0) + 1])) }));
        setProfiles(list);
        setSelectedId((sel) => (list.some((p) => p.id === sel) ? sel : firstShown(list)));
      })
      .catch((e) => {
        // A list already shown stays as it is; only a dialog with nothing to show says why.
        if (gone) return;
        if (wasLoaded) console.warn("[profiles] refresh failed:", e);
        else setError(errorText(e));
      })
      .finally(() => !gone && setLoading(false));
    return () => {
      gone = true;
    };
    // Once per opening: the owner does not change while the dialog is open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The next opening starts from what this one shows.
  useEffect(() => {
    if (!loading) rememberProfiles(owner, profiles);
  }, [owner, profiles, loading]);

  useEffect(() => {
    const same = (id: string) => (p: Profile) => p.id === id;
    const on = (e: DeletionEvent) => {
      changed.current.structural = true;
      if (e.kind === "restore") {
        setProfiles((l) => restoreAt(l, e.profile, e.index, same(e.profile.id)));
        setSelectedId(e.profile.id);
        setTemplatesOpen(false);
        setPreview(null);
      } else if (e.kind === "fresh") {
        const list = e.list.filter((p) => !deletionPending(p.id));
        setProfiles(list);
        setSelectedId((sel) => (list.some((p) => p.id === sel) ? sel : (e.newActive ?? list[0]?.id ?? "")));
      } else if (e.kind === "failed") {
        setError(e.text);
        setProfiles((l) => restoreAt(l, e.profile, null, same(e.profile.id)));
      } else setError(e.text);
    };
    return deletionEvents.subscribe(on);
  }, []);

  async function close() {
    const saved = await flushAll();
    // A failed save keeps the dialog open once so the user sees it; a second close goes anyway.
    if (!saved && !closeFailed.current) {
      closeFailed.current = true;
      return;
    }
    onClose();
  }

  function select(id: string) {
    setSelectedId(id);
    setTemplatesOpen(false);
    setPreview(null);
  }

  function onEdit(id: string, fields: ProfilePatch) {
    changed.current.touched.add(id);
    setProfiles((list) => list.map((p) => (p.id === id ? { ...p, ...fields } : p)));
    edit(id, fields);
  }

  async function create(fields: Record<string, unknown>) {
    setCreating(true);
    setError(null);
    try {
      const p = await api.create(fields);
      changed.current.structural = true;
      setProfiles((list) => [...list, p]);
      select(p.id);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setCreating(false);
    }
  }
  const createBlank = () => void create({ name: "Новый профиль" });

  async function activate(id: string) {
    setError(null);
    const before = profilesRef.current;
    changed.current.structural = true;
    setProfiles(before.map((p) => ({ ...p, is_active: p.id === id })));
    try {
      await api.activate(id);
      void backendApi.emitProfilesActiveChanged().catch(() => undefined);
    } catch (e) {
      setProfiles(before);
      setError(errorText(e));
    }
  }

  async function remove(profile: Profile) {
    setError(null);
    await flush(profile.id);
    const list = profilesRef.current;
    const index = list.findIndex((p) => p.id === profile.id);
    const current = list[index] ?? profile;
    const rest = list.filter((p) => p.id !== profile.id);
    changed.current.structural = true;
    setProfiles(rest);
    if (selectedId === profile.id) setSelectedId((rest.find((p) => p.is_active) ?? rest[0])?.id ?? "");
    showUndoToast(
      profileDeletions,
      deletionKey(profile.id),
      `Профиль «${current.name}» удалён`,
      {
        run: () => api.remove(profile.id),
        onFailed: (e) => {
          announce({ kind: "failed", profile: current, text: errorText(e) });
          if (deletionEvents.count() === 0) toast.error("Профиль не удалился: " + errorText(e));
        },
        onDone: () =>
          void api.list().then(
            (fresh) => {
              const next = current.is_active ? (fresh.find((p) => p.is_active) ?? fresh[0] ?? null) : null;
              rememberProfiles(owner, fresh);
              announce({ kind: "fresh", list: fresh, newActive: next?.id ?? null });
              if (next) void backendApi.emitProfilesActiveChanged().catch(() => undefined);
            },
            (e) => {
              // Deleted on the back end; only the list did not come back.
              announce({ kind: "error", text: errorText(e) });
              if (current.is_active) void backendApi.emitProfilesActiveChanged().catch(() => undefined);
            },
          ),
      },
      () => {
        // A dialog opened later starts from the list with the profile back in it.
        const known = knownProfiles(owner);
        if (known) rememberProfiles(owner, restoreAt(known, current, index, (p) => p.id === current.id));
        announce({ kind: "restore", profile: current, index });
      },
    );
  }

  const shown = profiles.find((p) => p.id === selectedId) ?? profiles[0];
  const cornerClose = loading || (error != null && profiles.length === 0);

  let pane: ReactNode = null;
  if (templatesOpen && preview) {
    pane = (
      <ProfileEditor
        key={"tpl-" + preview.name}
        profile={previewProfile(preview)}
        preview
        header={
          <div className="flex items-center justify-between px-6 pt-4">
            <button type="button" onClick={() => setPreview(null)} className="flex items-center gap-1 text-[13px] text-muted-foreground hover:text-foreground">
              <Icon name="chevron_left" className="!text-[18px]" /> Все шаблоны
            </button>
            <div className="flex items-center gap-2">
              <Button
                variant="primary"
                disabled={creating}
                data-testid="add-from-template"
                onClick={() => void create({ name: preview.name, prompt: preview.prompt, notes_template: preview.sections })}
              >
                {creating ? <Spinner /> : <Icon name="add" className="!text-[16px]" />} Добавить профиль
              </Button>
              <IconButton icon="close" label="Закрыть" onClick={() => void close()} />
            </div>
          </div>
        }
        onEdit={() => undefined}
        onActivate={() => undefined}
        onDelete={() => undefined}
        onClose={() => void close()}
      />
    );
  } else if (templatesOpen) {
    pane = <ProfileTemplates onPreview={setPreview} onBlank={createBlank} onClose={() => void close()} />;
  } else if (shown?.is_auto) {
    pane = (
      <BaseProfileView
        key={shown.id}
        profile={shown}
        creating={creating}
        onActivate={() => void activate(shown.id)}
        onCreate={createBlank}
        onClose={() => void close()}
      />
    );
  } else if (shown) {
    pane = (
      <ProfileEditor
        key={shown.id}
        profile={shown}
        sectionsRevision={sectionsRevision[shown.id] ?? 0}
        onEdit={(f) => onEdit(shown.id, f)}
        onActivate={() => void activate(shown.id)}
        onDelete={() => void remove(shown)}
        onClose={() => void close()}
      />
    );
  }

  return (
    <ModalFrame title="Профили" width={940} height={600} maxW="94vw" maxH="88vh" onClose={() => void close()} testId="profiles-dialog">
      {cornerClose && <IconButton icon="close" label="Закрыть" onClick={() => void close()} className="absolute top-3 right-3 z-10" />}
      {loading ? (
        <div role="status" aria-label="Загрузка профилей" className="flex w-full">
          <div className="w-[240px] space-y-2 border-r border-border p-3">
            <Skeleton className="mb-4 h-8" />
            {[0, 1, 2, 3].map((i) => (
              <Skeleton key={i} className="h-7" />
            ))}
          </div>
          <div className="flex-1 space-y-3 p-6">
            <Skeleton className="h-8 w-1/2" />
            <Skeleton className="h-3 w-3/4" />
            <Skeleton className="h-3 w-2/3" />
            <Skeleton className="h-32" />
          </div>
        </div>
      ) : error != null && profiles.length === 0 ? (
        <div className="flex w-full items-center justify-center p-8 text-center text-[14px] text-destructive" data-testid="profiles-error">
          {error}
        </div>
      ) : (
        <>
          <ProfileList
            profiles={profiles}
            selectedId={shown?.id ?? ""}
            templatesOpen={templatesOpen}
            creating={creating}
            onSelect={select}
            onCreate={createBlank}
            onTemplates={() => {
              setTemplatesOpen(true);
              setPreview(null);
            }}
          />
          <div className="relative flex min-w-0 flex-1 flex-col">
            <div className="min-h-0 flex-1">{pane}</div>
            {error != null && (
              <div role="alert" className="flex items-center gap-2 border-t border-destructive/30 bg-destructive/10 px-4 py-2 text-[12px] text-destructive">
                <span className="min-w-0 flex-1">Не удалось сохранить изменения: {error}</span>
                <Button size="sm" variant="ghost" onClick={() => setError(null)}>
                  Скрыть ошибку
                </Button>
              </div>
            )}
          </div>
        </>
      )}
    </ModalFrame>
  );
}

// The knowledge base of one profile: storage used, the files, uploading, deleting with undo and the
// text the assistant actually sees.
import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useReducer, useRef, useState } from "react";
import { toast } from "sonner";
import { backendApi, fileToBase64, type KbDoc, type KbUsage } from "../../shared";
import { kbDeletionKey, kbDeletions } from "../pendingDeletions";
import { showUndoToast } from "../profiles/undoToast";
import { Button, Icon, Skeleton, Spinner } from "../settings/dialogUi";
import { errorText } from "../settings/util";
import {
  announceRemoved,
  formatKb,
  isPendingDelete,
  KB_ACCEPT,
  KB_MAX_FILE_BYTES,
  subscribePendingDeletes,
  subscribeRemoved,
  tooLargeText,
  uploadSequentially,
  uploadSummary,
  usageShare,
} from "./kb";

// Failures of deletions committed after the card moved on reach the card of that profile, if shown.
const deleteFailureSinks = new Map<string, (text: string) => void>();

export function KbUsageBar({ usage }: { usage: KbUsage }) {
  const share = usageShare(usage.used_bytes, usage.max_bytes);
  const fill = share >= 95 ? "bg-destructive" : share >= 80 ? "bg-warning" : "";
  return (
    <div className="mb-3" data-testid="kb-usage">
      <div className="mb-1.5 flex justify-between text-[12px] text-muted-foreground">
        <span>Занято в базе знаний</span>
        <span>
          {formatKb(usage.used_bytes)} из {formatKb(usage.max_bytes)}
        </span>
      </div>
      <div className="h-1.5 overflow-hidden rounded-full bg-muted">
        <div
          data-testid="kb-usage-fill"
          className={`h-full rounded-full ${fill}`}
          style={{ width: `${share}%`, background: fill ? undefined : "var(--primary-gradient, var(--primary))" }}
        />
      </div>
    </div>
  );
}

interface TextView {
  open: boolean;
  name: string;
  text: string;
  loading: boolean;
}

function KbTextDialog({ view, onClose }: { view: TextView; onClose: () => void }) {
  return (
    <Dialog.Root open={view.open} onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[250] bg-black/40" />
        <Dialog.Content
          aria-describedby={undefined}
          data-testid="kb-text-dialog"
          className="fixed top-1/2 left-1/2 z-[251] flex w-[640px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 flex-col rounded-xl border border-border bg-card text-card-foreground shadow-2xl"
          style={{ maxHeight: "80vh" }}
        >
          <Dialog.Title className="flex items-center gap-2 border-b border-border px-5 py-3 text-[15px] font-semibold">
            <Icon name="description" className="!text-[18px]" />
            <span className="truncate">{view.name || "Документ"}</span>
          </Dialog.Title>
          <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">
            {view.loading ? (
              <div role="status" aria-label="Загрузка" className="space-y-2">
                {["w-full", "w-11/12", "w-4/5", "w-2/3"].map((w) => (
                  <Skeleton key={w} className={`h-3 ${w}`} />
                ))}
              </div>
            ) : view.text.trim() ? (
              <pre className="font-sans text-[13px] whitespace-pre-wrap">{view.text}</pre>
            ) : (
              <p className="text-[13px] text-muted-foreground">Здесь пусто — из файла не удалось извлечь текст.</p>
            )}
          </div>
          <p className="border-t border-border px-5 py-3 text-[12px] text-muted-foreground">
            Это текст, на который опирается ассистент. Форматирование и картинки не сохраняются.
          </p>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function useKbList(profileId: string) {
  const [docs, setDocs] = useState<KbDoc[] | null>(null);
  const [usage, setUsage] = useState<KbUsage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const current = useRef(profileId);
  current.current = profileId;

  useEffect(() => subscribePendingDeletes(rerender), []);
  useEffect(() => {
    setDocs(null);
    setUsage(null);
    setError(null);
    const id = profileId;
    backendApi
      .kbList(id)
      .then((d) => current.current === id && setDocs(d))
      .catch((e) => {
        if (current.current !== id) return;
        setDocs([]);
        setError(errorText(e));
      });
    backendApi
      .kbUsage(id)
      .then((u) => current.current === id && setUsage(u))
      .catch(() => undefined);
  }, [profileId]);

  const refreshUsage = () => {
    const id = current.current;
    backendApi
      .kbUsage(id)
      .then((u) => current.current === id && setUsage(u))
      .catch((e) => console.error("[profiles] kb usage refresh failed:", e));
  };
  const refreshRef = useRef(refreshUsage);
  refreshRef.current = refreshUsage;
  useEffect(
    () =>
      subscribeRemoved((pid, docId) => {
        if (pid !== current.current) return;
        setDocs((list) => list?.filter((d) => d.doc_id !== docId) ?? list);
        refreshRef.current();
      }),
    [],
  );
  const visible = docs?.filter((d) => !isPendingDelete(profileId, d.doc_id)) ?? null;
  return { docs: visible, setDocs, usage, refreshUsage, error, setError, current };
}

export function KnowledgeBaseCard({ profileId }: { profileId: string }) {
  const { docs, setDocs, usage, refreshUsage, error, setError, current } = useKbList(profileId);
  const [uploading, setUploading] = useState(false);
  const [progress, setProgress] = useState("");
  const [view, setView] = useState<TextView>({ open: false, name: "", text: "", loading: false });
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    deleteFailureSinks.set(profileId, setError);
    return () => void (deleteFailureSinks.get(profileId) === setError && deleteFailureSinks.delete(profileId));
  }, [profileId, setError]);

  async function upload(list: FileList | null) {
    const files = Array.from(list ?? []);
    const clear = () => input.current && (input.current.value = "");
    if (files.length === 0) return;
    const big = files.find((f) => f.size > KB_MAX_FILE_BYTES);
    if (big) {
      const text = tooLargeText(big.name);
      setError(text);
      toast.error(text);
      clear();
      return;
    }
    const id = profileId;
    setUploading(true);
    setError(null);
    const result = await uploadSequentially(
      files,
      async (f) => backendApi.kbUpload(f.name, await fileToBase64(f), id),
      (pos, count, name) => setProgress(count > 1 ? `Загружаю ${pos} из ${count}: ${name}` : `Загружаю «${name}»…`),
    );
    if (current.current === id) setError(uploadSummary(files.length, result));
    try {
      const d = await backendApi.kbList(id);
      if (current.current === id) setDocs(d);
    } catch (e) {
      console.error("[profiles] kb refresh after upload failed:", e);
    }
    refreshUsage();
    setUploading(false);
    setProgress("");
    clear();
  }

  function remove(doc: KbDoc) {
    // The profile is fixed now: switching profiles during the undo time must not redirect the deletion.
    const id = profileId;
    setError(null);
    showUndoToast(
      kbDeletions,
      kbDeletionKey(id, doc.doc_id),
      `Файл «${doc.doc_name}» удалён`,
      {
        run: () => backendApi.kbDelete(doc.doc_id, id),
        onDone: () => announceRemoved(id, doc.doc_id),
        onFailed: (e) => {
          const sink = deleteFailureSinks.get(id);
          if (sink) sink(errorText(e));
          else toast.error(errorText(e));
          // A card mounted after the press still holds the file in its list: the deletion leaving
          // the store shows it again.
          setDocs((list) => (current.current === id && list && !list.some((d) => d.doc_id === doc.doc_id) ? [...list, doc] : list));
        },
      },
      () => undefined,
      `kbdel-${doc.doc_id}`,
    );
  }

  async function showText(doc: KbDoc) {
    setView({ open: true, name: doc.doc_name, text: "", loading: true });
    try {
      const t = (await backendApi.kbDocText(doc.doc_id, profileId)) as { doc_name?: string; text?: string } | null;
      setView((v) => (v.open ? { open: true, name: t?.doc_name || doc.doc_name, text: t?.text ?? "", loading: false } : v));
    } catch (e) {
      setView((v) => (v.open ? { open: true, name: doc.doc_name, text: "", loading: false } : v));
      setError(errorText(e));
    }
  }

  return (
    <KbFrame description="Прайсы, скрипты, регламенты, резюме. Ассистент найдёт в них нужное и ответит по фактам, а не выдумает. PDF, DOCX, TXT, MD — до 20 МБ на файл.">
      {docs == null ? (
        <KbLoading />
      ) : (
        <>
          {usage && <KbUsageBar usage={usage} />}
          {docs.length === 0 && <p className="mb-3 text-[13px] text-muted-foreground">Пока пусто — загрузите файлы, и ассистент будет опираться на них.</p>}
          {docs.length > 0 && (
            <ul className="mb-3 divide-y divide-border rounded-lg border border-border" data-testid="kb-list">
              {docs.map((d) => (
                <li key={d.doc_id} className="group flex items-center gap-2 px-2 py-1.5" data-testid="kb-row">
                  <button
                    type="button"
                    title="Посмотреть, что видит ассистент"
                    onClick={() => void showText(d)}
                    className="flex min-w-0 flex-1 items-center gap-2 rounded-md px-1 py-1 text-left text-[13px] hover:bg-muted"
                  >
                    <Icon name="description" className="!text-[18px] text-muted-foreground" />
                    <span className="truncate">{d.doc_name}</span>
                  </button>
                  <span className="shrink-0 text-[12px] text-muted-foreground tabular-nums">{formatKb(d.bytes)}</span>
                  <button
                    type="button"
                    aria-label="Удалить файл"
                    title="Удалить файл"
                    onClick={() => remove(d)}
                    className="inline-flex size-7 items-center justify-center rounded-md text-muted-foreground hover:bg-destructive/10 hover:text-destructive"
                  >
                    <Icon name="delete" className="!text-[18px]" />
                  </button>
                </li>
              ))}
            </ul>
          )}
          {uploading && (
            <div role="status" className="mb-2 flex items-center gap-2 text-[12px] text-muted-foreground" data-testid="kb-progress">
              <Icon name="progress_activity" className="animate-spin !text-[14px]" />
              {progress}
            </div>
          )}
          {error && (
            <p className="mb-2 text-[12px] text-destructive" data-testid="kb-error">
              {error}
            </p>
          )}
          <Button size="sm" disabled={uploading} onClick={() => input.current?.click()} data-testid="kb-upload">
            {uploading ? <Spinner /> : <Icon name="cloud_upload" className="!text-[16px]" />}
            Загрузить файлы
          </Button>
          <input
            ref={input}
            type="file"
            multiple
            hidden
            accept={KB_ACCEPT}
            data-testid="kb-input"
            onChange={(e) => void upload(e.target.files)}
          />
        </>
      )}
      <KbTextDialog view={view} onClose={() => setView({ open: false, name: "", text: "", loading: false })} />
    </KbFrame>
  );
}

function KbLoading() {
  return (
    <div role="status" aria-label="Загрузка" className="space-y-2">
      <Skeleton className="h-9" />
      <Skeleton className="h-9" />
    </div>
  );
}

export function KbFrame({ description, children }: { description: string; children: React.ReactNode }) {
  return (
    <section className="rounded-xl border border-border bg-background p-4" data-testid="kb-card">
      <h3 className="text-[14px] font-semibold">База знаний</h3>
      <p className={children ? "mt-0.5 mb-3 text-[12px] text-muted-foreground" : "mt-0.5 text-[12px] text-muted-foreground"}>{description}</p>
      {children}
    </section>
  );
}

export function KbPreviewCard() {
  return <KbFrame description="Файлы добавите после создания профиля.">{null}</KbFrame>;
}

/// The base profile's materials: names only, nothing to change.
export function KbReadOnlyCard({ profileId }: { profileId: string }) {
  const { docs, error } = useKbList(profileId);
  return (
    <KbFrame description="Материалы базового профиля заданы по умолчанию. В своём профиле добавляйте свои файлы.">
      {docs == null ? (
        <KbLoading />
      ) : docs.length === 0 ? (
        <>
          <p className="text-[13px] text-muted-foreground">Готовые материалы уже подключены</p>
          {error && <p className="mt-1 text-[12px] text-destructive">{error}</p>}
        </>
      ) : (
        <ul className="space-y-1">
          {docs.map((d) => (
            <li key={d.doc_id} className="flex items-center gap-2 text-[13px]">
              <Icon name="description" className="!text-[18px] text-muted-foreground" />
              <span className="truncate">{d.doc_name}</span>
            </li>
          ))}
        </ul>
      )}
    </KbFrame>
  );
}

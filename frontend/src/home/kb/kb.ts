// Knowledge-base helpers: sizes, the upload loop and its summary, and deletions still waiting out
// their undo time (kept per profile, so a deletion acts on the profile its file belonged to).
import { createListeners } from "../../shared/store";
import { kbDeletionKey, kbDeletions } from "../pendingDeletions";

export const KB_ACCEPT = ".txt,.md,.docx,.pdf";
export const KB_MAX_FILE_BYTES = 20 * 1024 * 1024;

const NBSP = "\u00a0";

export function formatKb(bytes: number): string {
  if (!(bytes > 0)) return `0${NBSP}КБ`;
  if (bytes < 1024) return `<${NBSP}1${NBSP}КБ`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)}${NBSP}КБ`;
  return `${(bytes / (1024 * 1024)).toFixed(1).replace(".", ",")}${NBSP}МБ`;
}

export function tooLargeText(name: string): string {
  return `Файл «${name}» больше ${formatKb(KB_MAX_FILE_BYTES)} — уменьшите или разделите.`;
}

export interface UploadResult {
  ok: number;
  failures: string[];
}

export async function uploadSequentially<F extends { name: string }>(
  files: F[],
  upload: (file: F) => Promise<unknown>,
  progress: (position: number, count: number, name: string) => void,
): Promise<UploadResult> {
  let ok = 0;
  const failures: string[] = [];
  for (let i = 0; i < files.length; i++) {
    const f = files[i];
    progress(i + 1, files.length, f.name);
    try {
      await upload(f);
      ok++;
    } catch (e) {
      const text = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
      failures.push(text.includes(f.name) ? text : `${f.name}: ${text}`);
    }
  }
  return { ok, failures };
}

export function uploadSummary(count: number, result: UploadResult): string | null {
  const { ok, failures } = result;
  if (failures.length === 0) return null;
  if (count === 1) return failures[0];
  const more = failures.length > 3 ? ` и ещё ${failures.length - 3} файл(ов)` : "";
  return `Загружено ${ok} из ${count}. Не получилось: ${failures.slice(0, 3).join("; ")}${more}`;
}

/// Share of the bar, in percent.
export function usageShare(used: number, max: number): number {
  if (!(max > 0) || !(used > 0)) return 0;
  return Math.min(100, Math.max(2, (used / max) * 100));
}

// ---- deletions waiting for their undo time (or being sent): hidden from that profile's list

export function isPendingDelete(profileId: string, docId: string): boolean {
  return kbDeletions.has(kbDeletionKey(profileId, docId));
}
export function subscribePendingDeletes(fn: () => void): () => void {
  return kbDeletions.subscribe(fn);
}

// A committed deletion reaches every card showing that profile, also one mounted after the press.
const removed = createListeners<[profileId: string, docId: string]>();
export const announceRemoved = removed.notify;
export const subscribeRemoved = removed.subscribe;
